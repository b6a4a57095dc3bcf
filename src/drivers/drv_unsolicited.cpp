// The host's wrappers of the driver's unsolicited entry points: a driver reports data that came
// without a request, or asks for a worksheet's current values, naming the worksheet by "header[TAB
// station]". Both run on the host's worker inside the driver-call guard.
#include <string>
#include <vector>

#include "drivers/driver_sheet_records.h"
#include "drivers/drv_call_texts.h"
#include "drivers/drv_dll.h"
#include "drivers/drv_read_results.h"
#include "drivers/drv_unsolicited_text.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_log.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {

// Splits at runs of tabs and keeps at most two fields. Leading tabs are skipped and anything after
// the second field is ignored: "[TAB]H1[TAB][TAB]S1[TAB]X" gives header "H1" and station "S1".
// Since a field has at least one character, hasStation implies a station that is not empty.
UnsolicitedText::UnsolicitedText(std::u16string_view text) {
  std::vector<std::u16string_view> fields;
  std::size_t from = 0;
  while (fields.size() < 2) {
    from = text.find_first_not_of(u'\t', from);
    // A text that is empty or holds only tabs ends here with no fields, so the header stays empty;
    // both wrappers return on that before they search for a worksheet.
    if (from == std::u16string_view::npos) break;
    // The last field has no tab after it; find then returns npos, and the minimum turns that into
    // the end of the text.
    const std::size_t end = std::min(text.find(u'\t', from), text.size());
    fields.push_back(text.substr(from, end - from));
    from = end;
  }
  if (!fields.empty()) header = fields[0];
  if (fields.size() > 1) {
    station = fields[1];
    hasStation = true;
  }
}

namespace {

constexpr int kExpressionChars = 1025;
constexpr int kReadCategory = 1;
constexpr int kWriteCategory = 2;
constexpr int kDriverCategory = 7;

// Runs a worksheet field through the expression engine, so that headers and stations are compared
// by their current value and not by their written form. The text is copied first because a view
// need not end in a null character.
std::u16string Evaluated(std::u16string_view expression) {
  const std::u16string text(expression);
  // One element longer than the size handed to the engine, and zero-filled, so the result read
  // back below still finds a terminator after a text of full length.
  std::vector<char16_t> result(kExpressionChars + 1, u'\0');
  CVExecuteString(text.c_str(), result.data(), kExpressionChars, 1);
  return result.data();
}

// Needs both categories: with category 1 on and 7 off, the messages of the read wrapper stay out
// of the log.
bool TraceOn(int category) { return CVGetLogDebug(category) != 0 && CVGetLogDebug(kDriverCategory) != 0; }

// The result holds views and owns no text, so the sheet items must outlive its use.
std::vector<std::u16string_view> LineAddresses(std::int32_t count, const DriverSheetItem *lines) {
  std::vector<std::u16string_view> addresses;
  for (std::int32_t i = 0; i < count; ++i) addresses.push_back(SheetItemAddress(lines[i]));
  return addresses;
}

// Picks the first entry point the driver has, wide forms before multibyte ones and legacy before
// extended. The last form is returned without a check, so the caller must test that pointer
// itself. Preparation and call both use this function, which keeps the filled arrays in step with
// the form that is called.
DrvValueForm UnsolicitedReadForm(const DrvEntryPoints &e) {
  if (e.QDrvProcessUnsolicitedReadMessage) return DrvValueForm::kLegacy;
  if (e.QDrvProcessUnsolicitedReadMessageExt) return DrvValueForm::kExt;
  if (e.QDrvProcessUnsolicitedReadMessageA) return DrvValueForm::kLegacyA;
  return DrvValueForm::kExtA;
}

// Same order as for reads, but decided separately, because a driver may offer different forms for
// the two directions.
DrvValueForm UnsolicitedWriteForm(const DrvEntryPoints &e) {
  if (e.QDrvProcessUnsolicitedWriteMessage) return DrvValueForm::kLegacy;
  if (e.QDrvProcessUnsolicitedWriteMessageExt) return DrvValueForm::kExt;
  if (e.QDrvProcessUnsolicitedWriteMessageA) return DrvValueForm::kLegacyA;
  return DrvValueForm::kExtA;
}

bool IsWide(DrvValueForm form) { return form == DrvValueForm::kLegacy || form == DrvValueForm::kExt; }

// The worksheet a message names: the first whose evaluated header equals the message's, and its
// station too when the message has one, both without regard to case.
int FindSheet(const IDrvWorkTask &task, const UnsolicitedText &message) {
  // With worksheets (H, S1) and (H, S2), the message "H[TAB]s2" finds group 1, while "H" alone
  // stops at group 0. A group without a record is passed over, and the station is evaluated only
  // once the header matches.
  for (int group = 0; group < task.WorksheetCount(); ++group) {
    const DriverSheetRecord *record = task.SheetRecord(group);
    if (!record || !EqualsNoCase(Evaluated(SheetFieldText(*record, kSheetHeader)), message.header)) continue;
    if (!message.hasStation || EqualsNoCase(Evaluated(SheetFieldText(*record, kSheetStation)), message.station))
      return group;
  }
  return -1;
}

// What both wrappers start with: the message, the worksheet it names (-1: none, traced), the
// multibyte texts and the line count.
struct UnsolicitedTarget {
  // The order of these members matters, as they are initialized in the order of declaration: the
  // search and the multibyte texts read the message, and the count reads the sheet.
  UnsolicitedText message;
  int sheet = -1;
  // Kept as members so that the pointers passed to the driver stay valid for the whole call.
  std::string headerA;
  std::string stationA;
  std::int32_t count = 0;

  UnsolicitedTarget(const IDrvWorkTask &task, std::u16string_view text, int category, const char16_t *notFound)
      : message(text),
        sheet(FindSheet(task, message)),
        headerA(DrvMultibyteArgument(message.header)),
        stationA(DrvMultibyteArgument(message.station)),
        count(sheet >= 0 ? task.SheetLineCount(sheet) : 0) {
    if (sheet < 0 && TraceOn(category)) CVTrace(FormatWide(notFound, message.header));
  }
  bool HasLines() const { return sheet >= 0 && count > 0; }
};

}  // namespace

// Collects addresses and tags in line order, so that index i means the same worksheet line in the
// driver's arrays and in the later update.
bool CDrvDLL::PrepareForUnsolicitedRead(std::int32_t count, const DriverSheetItem *lines) {
  if (count <= 0 || !lines) return false;
  std::vector<const TagAddressKey *> tags;
  for (std::int32_t i = 0; i < count; ++i) tags.push_back(lines[i].tag);
  const DrvValueForm form = UnsolicitedReadForm(m_entries);
  return PrepareReadBuffers(count, LineAddresses(count, lines), tags, true, IsWide(form), form);
}

// Sets up the arrays for a call that hands values to the driver. They are not filled with values
// here; the wrapper does that between this step and the call.
bool CDrvDLL::PrepareForUnsolicitedWrite(std::int32_t count, const DriverSheetItem *lines) {
  if (count <= 0 || !lines) return false;
  // Comes before any new count or pointer is stored, since those take the place of what the
  // previous call left in m_buffers.
  ReleaseCallArrays();
  m_buffers.count = count;
  const bool wide = IsWide(UnsolicitedWriteForm(m_entries));
  FillAddressArrays(count, wide, LineAddresses(count, lines));
  m_buffers.values = AllocateArray<CDrvValue>(count);
  // The shared values array is always allocated, and kExt passes it on directly. The other forms
  // get a converted copy, which needs an array of its own.
  if (wide) {
    m_buffers.legacyValues = AllocateArray<LegacyDrvValue>(count);
  } else {
    m_buffers.legacyValuesA = AllocateArray<LegacyDrvValue>(count);
    m_buffers.valuesA = AllocateArray<CDrvValue>(count);
  }
  return m_buffers.values != nullptr;
}

// Finds the worksheet, lets the driver decode its message into the call arrays, and stores the
// decoded values line by line. The returns inside leave just the guarded body, and group and
// status are set first, so each of them leaves defined results for the caller.
void CDrvDLL::DrvProcessUnsolicitedReadMessage(std::intptr_t parameter, std::u16string_view text, std::int32_t &group,
                                               std::int32_t &status) {
  Guarded([&] { return GuardText(u"DrvProcessUnsolicitedReadMessage"); }, [&] {
    group = -1;
    status = 0;
    IDrvWorkTask *task = WorkTaskOf(this);
    if (!task || UnsolicitedText(text).header.empty()) return;
    const UnsolicitedTarget target(*task, text, kReadCategory,
                                   u"Unsolicited read message handler: "
                                   u"couldn't find a sheet with header: %s");
    const UnsolicitedText &message = target.message;
    const int sheet = target.sheet;
    const std::int32_t count = target.count;
    const DrvValueForm form = UnsolicitedReadForm(m_entries);
    const DrvEntryPoints &e = m_entries;
    group = sheet;
    // A worksheet without lines still reaches the driver, as one that matches nothing.
    if (target.HasLines() && !PrepareForUnsolicitedRead(count, task->SheetItems(sheet))) return;
    // Taken once before the driver runs, so all values of one message are collected with the same
    // time.
    const DrvFileTime now = DrvLocalNow();
    // Without lines nothing was prepared in this call, so m_buffers may still describe an earlier
    // one. Every array argument is therefore null in that case.
    const bool lines = target.HasLines();
    auto *wide = lines ? const_cast<const char16_t *const *>(m_buffers.wideAddresses) : nullptr;
    auto *multibyte = lines ? const_cast<const char *const *>(m_buffers.multibyteAddresses) : nullptr;
    std::int32_t answered = 0;
    switch (form) {
      case DrvValueForm::kLegacy:
        answered = Call(e.QDrvProcessUnsolicitedReadMessage, parameter, message.header.c_str(), message.WideStation(),
                        wide, lines ? m_buffers.legacyValues : nullptr, count, &status);
        break;
      case DrvValueForm::kExt:
        answered = Call(e.QDrvProcessUnsolicitedReadMessageExt, parameter, message.header.c_str(),
                        message.WideStation(), wide, lines ? m_buffers.values : nullptr,
                        lines ? const_cast<const char16_t *const *>(m_buffers.wideTagNames) : nullptr, count, &status);
        break;
      case DrvValueForm::kLegacyA:
        answered = Call(e.QDrvProcessUnsolicitedReadMessageA, parameter, target.headerA.c_str(),
                        target.stationA.c_str(), multibyte, lines ? m_buffers.legacyValuesA : nullptr, count, &status);
        break;
      case DrvValueForm::kExtA:
        // This is the fallback of UnsolicitedReadForm and the one form whose pointer may be null.
        // Returning here leaves group set and status at 0.
        if (!e.QDrvProcessUnsolicitedReadMessageExtA) return;
        answered = Call(e.QDrvProcessUnsolicitedReadMessageExtA, parameter, target.headerA.c_str(),
                        target.stationA.c_str(), multibyte, lines ? m_buffers.valuesA : nullptr,
                        lines ? const_cast<const char *const *>(m_buffers.multibyteTagNames) : nullptr, count, &status);
        break;
    }
    // The driver has had its chance to handle the message, but there is no worksheet to update,
    // and the failed search was already traced.
    if (sheet < 0) return;
    // Either sign is enough for a failure: an answer of 1 with status 5 is traced as code 5, and
    // no tag is updated.
    if (answered == 0 || status != 0) {
      if (TraceOn(kReadCategory))
        CVTrace(
            FormatWide(u"Error processing unsolicited read message: header "
                       u"= %s, code = %d",
                       message.header, status));
      return;
    }
    if (!lines) return;
    // The loop below reads m_buffers.values whatever the form, so the results must be collected
    // from the form's own array first.
    CollectDriverValues(form, count, now);
    const DriverSheetRecord *record = task->SheetRecord(sheet);
    const DriverSheetItem *items = task->SheetItems(sheet);
    for (std::int32_t i = 0; record && i < count; ++i)
      RdUpdateUnsolicitedValue(*task, sheet, i, *record, items[i], m_buffers.values[i]);
  });
}

// Mirrors the read wrapper with the data going the other way: the values are filled in before the
// driver is called, and nothing is collected afterwards.
void CDrvDLL::DrvProcessUnsolicitedWriteMessage(std::intptr_t parameter, std::u16string_view text, std::int32_t &group,
                                                std::int32_t &status) {
  Guarded([&] { return GuardText(u"DrvProcessUnsolicitedWriteMessage"); }, [&] {
    group = -1;
    status = 0;
    IDrvWorkTask *task = WorkTaskOf(this);
    if (!task || UnsolicitedText(text).header.empty()) return;
    const UnsolicitedTarget target(*task, text, kWriteCategory,
                                   u"Unsolicited write message handler: "
                                   u"couldn't find a sheet with header: %s");
    const UnsolicitedText &message = target.message;
    const int sheet = target.sheet;
    const std::int32_t count = target.count;
    const DrvValueForm form = UnsolicitedWriteForm(m_entries);
    const DrvEntryPoints &e = m_entries;
    group = sheet;
    const bool lines = target.HasLines();
    if (lines) {
      const DriverSheetItem *items = task->SheetItems(sheet);
      const DriverSheetRecord *record = task->SheetRecord(sheet);
      // The record is tested first, so a worksheet without one returns before any array is
      // allocated. In both cases group already names the worksheet although the driver was not
      // called.
      if (!record || !PrepareForUnsolicitedWrite(count, items)) return;
      FillWriteValues(count, message.header, *record, items, LineAddresses(count, items));
    }
    // The common source for all four forms; each case below converts it to the layout its entry
    // point takes.
    CDrvValue *values = lines ? m_buffers.values : nullptr;
    auto *wide = lines ? const_cast<const char16_t *const *>(m_buffers.wideAddresses) : nullptr;
    auto *multibyte = lines ? const_cast<const char *const *>(m_buffers.multibyteAddresses) : nullptr;
    std::int32_t answered = 0;
    switch (form) {
      case DrvValueForm::kLegacy: {
        LegacyDrvValue *legacy = lines ? m_buffers.legacyValues : nullptr;
        // Copies line by line into the legacy layout; a null array, as for a worksheet without
        // lines, skips the loop.
        for (std::int32_t i = 0; legacy && i < count; ++i) CopyDrvValueData(values[i], legacy[i]);
        answered = Call(e.QDrvProcessUnsolicitedWriteMessage, parameter, message.header.c_str(), message.WideStation(),
                        wide, legacy, count, &status);
        break;
      }
      case DrvValueForm::kExt:
        answered = Call(e.QDrvProcessUnsolicitedWriteMessageExt, parameter, message.header.c_str(),
                        message.WideStation(), wide, values, count, &status);
        break;
      case DrvValueForm::kLegacyA: {
        LegacyDrvValue *legacy = lines ? m_buffers.legacyValuesA : nullptr;
        for (std::int32_t i = 0; legacy && i < count; ++i) CopyDrvValueData(values[i], legacy[i]);
        answered = Call(e.QDrvProcessUnsolicitedWriteMessageA, parameter, target.headerA.c_str(),
                        target.stationA.c_str(), multibyte, legacy, count, &status);
        break;
      }
      case DrvValueForm::kExtA: {
        // As for reads, the fallback form may have no entry point, and this is where that shows.
        if (!e.QDrvProcessUnsolicitedWriteMessageExtA) return;
        CDrvValue *whole = lines ? m_buffers.valuesA : nullptr;
        for (std::int32_t i = 0; whole && i < count; ++i) CopyDrvValue(values[i], whole[i]);
        answered = Call(e.QDrvProcessUnsolicitedWriteMessageExtA, parameter, target.headerA.c_str(),
                        target.stationA.c_str(), multibyte, whole, count, &status);
        break;
      }
    }
    // A message without a worksheet is not reported a second time. An answer of 0 with an
    // untouched status is logged as code = 0, so that number alone does not mean success.
    if (sheet >= 0 && (answered == 0 || status != 0) && TraceOn(kWriteCategory))
      CVTrace(
          FormatWide(u"Error processing unsolicited write message: header = %s, code = %d", message.header, status));
  });
}

}  // namespace zorvik
