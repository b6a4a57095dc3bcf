// The host's wrappers of the driver entry points: the form a driver exports is picked here,
// texts become Windows-1252 for the "A" forms, the call buffers are laid out, and the finish
// entry points are polled. Every wrapper runs inside the driver-call guard.
#include <algorithm>
#include <cstring>

#include "drivers/driver_sheet_records.h"
#include "drivers/drv_call_texts.h"
#include "drivers/drv_dll.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/win/wait.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Must be larger than kDrvArgumentChars, since Terminated writes its terminator at that index of
// these buffers.
constexpr std::size_t kHeaderAddressChars = 1026;
constexpr int kTagNameChars = 1025;
// Status DrvWriteGroupStart reports when the driver exports no group write; the values prepared
// for the group are then there to be written one line at a time.
constexpr std::int32_t kWriteLineByLine = 32001;
constexpr std::uint32_t kFinishPauseMs = 2;

std::string Multibyte(std::u16string_view text) { return DrvMultibyteArgument(text); }

// Gives an empty name for a null key, a key without a tag and a failed look-up, so a name array
// keeps one entry per line and its positions still match the addresses.
std::u16string TagName(const TagAddressKey* tag) {
  if (!tag || tag->tag == 0) return {};
  char16_t name[kTagNameChars];  // the look-up terminates it; no need to clear 2 KB per line
  if (!DBGetVarName(*tag, name, kTagNameChars)) return {};
  return name;
}

// Has to agree with DrvReadGroupStart, which tries the wide forms before the "A" forms: a driver
// that exports both is called with the wide array, so that is the one to fill.
bool ReadsWideAddresses(const DrvEntryPoints& e) { return e.QDrvReadGroupStart || e.QDrvReadGroupStartEx; }

// Picks the value layout in the same order in which DrvReadGroupFinish tries the entry points, so
// the arrays allocated before the start are those the finish hands over. A driver with both the
// legacy and the Ext finish gets kLegacy.
DrvValueForm ReadForm(const DrvEntryPoints& e) {
  if (e.QDrvReadGroupFinish) return DrvValueForm::kLegacy;
  if (e.QDrvReadGroupFinishExt) return DrvValueForm::kExt;
  if (e.QDrvReadGroupFinishA) return DrvValueForm::kLegacyA;
  return DrvValueForm::kExtA;
}

// The text a driver left in an output buffer, at most `chars` characters.
template <typename Char>
std::basic_string_view<Char> Terminated(Char* buffer, std::size_t chars) {
  // Writes the terminator at index `chars`, so the buffer needs at least chars + 1 elements. The
  // view ends at the first terminator, and a driver that left none cannot make it run past the
  // limit. The view points into the buffer, which must outlive it.
  buffer[chars] = Char{};
  return std::basic_string_view<Char>(buffer);
}

}  // namespace

// --- Call buffers -----------------------------------------------------------------------------

char16_t* CDrvDLL::CopyWideText(std::u16string_view text) {
  // One extra character for the terminator: a text of 3 characters takes 4 * 2 = 8 bytes. A null
  // result is stored as it is by the callers, leaving that entry of the array null.
  auto* copy = static_cast<char16_t*>(AllocateBuffer((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = u'\0';
  return copy;
}

char* CDrvDLL::CopyMultibyteText(std::u16string_view text) {
  const std::string bytes = Utf16ToCp1252(text);
  auto* copy = static_cast<char*>(AllocateBuffer(bytes.size() + 1));
  if (!copy) return nullptr;
  // c_str() ends in a terminator, so copying size() + 1 bytes brings it along.
  std::memcpy(copy, bytes.c_str(), bytes.size() + 1);
  return copy;
}

// Fills just one of the two address arrays and leaves the other alone; the start wrappers and the
// group registration pick from them later. `addresses` must hold at least `count` texts. If the
// array itself cannot be allocated, the loop does not run and the pointer stays null.
void CDrvDLL::FillAddressArrays(std::int32_t count, bool wide, const std::vector<std::u16string_view>& addresses) {
  if (wide) {
    m_buffers.wideAddresses = AllocateArray<char16_t*>(count);
    for (std::int32_t i = 0; m_buffers.wideAddresses && i < count; ++i)
      m_buffers.wideAddresses[i] = CopyWideText(addresses[static_cast<std::size_t>(i)]);
  } else {
    m_buffers.multibyteAddresses = AllocateArray<char*>(count);
    for (std::int32_t i = 0; m_buffers.multibyteAddresses && i < count; ++i)
      m_buffers.multibyteAddresses[i] = CopyMultibyteText(addresses[static_cast<std::size_t>(i)]);
  }
}

// Lays out everything one read needs before the driver is called: addresses for the start, value
// and name arrays for the finish. The result is false only when the common value array cannot be
// had, because every form ends up there.
bool CDrvDLL::PrepareReadBuffers(std::int32_t count, const std::vector<std::u16string_view>& addresses,
                                 const std::vector<const TagAddressKey*>& tags, bool withAddresses, bool wideAddresses,
                                 DrvValueForm form) {
  ReleaseCallArrays();
  m_buffers.count = count;
  if (withAddresses) FillAddressArrays(count, wideAddresses, addresses);
  m_buffers.values = AllocateArray<CDrvValue>(count);
  if (!m_buffers.values) return false;
  // A line the driver leaves unfilled carries no value rather than whatever the memory held.
  for (std::int32_t i = 0; i < count; ++i) m_buffers.values[i].type = kDrvTypeNone;
  // The legacy forms and kExtA get an array of their own for the driver to fill, which
  // CollectDriverValues copies into `values`. With kExt the driver writes into `values` directly,
  // so only the tag names are added.
  switch (form) {
    case DrvValueForm::kLegacy:
      m_buffers.legacyValues = AllocateArray<LegacyDrvValue>(count);
      break;
    case DrvValueForm::kExt:
      m_buffers.wideTagNames = AllocateArray<char16_t*>(count);
      for (std::int32_t i = 0; m_buffers.wideTagNames && i < count; ++i)
        m_buffers.wideTagNames[i] = CopyWideText(TagName(tags[static_cast<std::size_t>(i)]));
      break;
    case DrvValueForm::kLegacyA:
      m_buffers.legacyValuesA = AllocateArray<LegacyDrvValue>(count);
      break;
    case DrvValueForm::kExtA:
      m_buffers.valuesA = AllocateArray<CDrvValue>(count);
      m_buffers.multibyteTagNames = AllocateArray<char*>(count);
      for (std::int32_t i = 0; m_buffers.multibyteTagNames && i < count; ++i)
        m_buffers.multibyteTagNames[i] = CopyMultibyteText(TagName(tags[static_cast<std::size_t>(i)]));
      break;
  }
  return true;
}

// Brings the driver's own array into the common one after a successful finish. With kExt there is
// nothing to do, as the values are already in place.
void CDrvDLL::CollectDriverValues(DrvValueForm form, std::int32_t count, const DrvFileTime& now) {
  CDrvValue* values = m_buffers.values;
  if (!values) return;
  const LegacyDrvValue* legacy = form == DrvValueForm::kLegacy    ? m_buffers.legacyValues
                                 : form == DrvValueForm::kLegacyA ? m_buffers.legacyValuesA
                                                               : nullptr;
  if (legacy) {
    for (std::int32_t i = 0; i < count; ++i) {
      // The legacy forms deliver data without quality or time, so each line is given good quality
      // and the caller's time stamp. The Ext form below copies whole values, with what the driver
      // put there.
      CopyDrvValueData(legacy[i], values[i]);
      values[i].quality = kDrvQualityGood;
      values[i].timeStamp = now;
    }
  } else if (form == DrvValueForm::kExtA && m_buffers.valuesA) {
    for (std::int32_t i = 0; i < count; ++i) CopyDrvValue(m_buffers.valuesA[i], values[i]);
  }
}

// The views point at the texts of the worksheet cells and are used up before the method returns,
// since PrepareReadBuffers makes copies for the driver. The addresses are built on every read,
// unlike for a virtual group.
bool CDrvDLL::PrepareForReadingGroup(std::int32_t count, const DriverSheetItem* lines) {
  if (count <= 0 || !lines) return false;
  std::vector<std::u16string_view> addresses;
  std::vector<const TagAddressKey*> tags;
  addresses.reserve(static_cast<std::size_t>(count));
  tags.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    addresses.push_back(SheetItemAddress(lines[i]));
    tags.push_back(lines[i].tag);
  }
  return PrepareReadBuffers(count, addresses, tags, true, ReadsWideAddresses(m_entries), ReadForm(m_entries));
}

// `count` may be smaller than the block but not larger than either list: with 4 lines and 4
// addresses, 4 is accepted and 5 is refused before anything is allocated.
bool CDrvDLL::PrepareForReadingVirtualGroup(std::int32_t count, const CDriverReadBlock& block) {
  if (count <= 0 || static_cast<std::size_t>(count) > block.lines.size() ||
      static_cast<std::size_t>(count) > block.itemAddresses.size())
    return false;
  std::vector<std::u16string_view> addresses;
  std::vector<const TagAddressKey*> tags;
  addresses.reserve(static_cast<std::size_t>(count));
  tags.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    addresses.push_back(block.itemAddresses[static_cast<std::size_t>(i)].view());
    const CDriverSheetLine* line = block.lines[static_cast<std::size_t>(i)];
    // A missing line still takes its place with a null tag, which TagName turns into an empty
    // name, so later lines keep their index.
    tags.push_back(line ? &line->tag : nullptr);
  }
  // A block this host has registered is read by its number alone.
  const bool registered = std::find(block.hosts.begin(), block.hosts.end(), this) != block.hosts.end();
  // Addresses are left out only when both hold: this host has registered the block and the driver
  // can start it by number. A registered host without that entry point still needs them for the
  // ordinary start forms.
  return PrepareReadBuffers(count, addresses, tags, !registered || !m_entries.QDrvReadGroupStartEx2,
                            ReadsWideAddresses(m_entries), ReadForm(m_entries));
}

// --- Polling ----------------------------------------------------------------------------------

template <typename Turn>
void CDrvDLL::PollFinish(Turn&& turn) {
  // Asks at once and pauses only between turns, so a driver that is ready costs no wait: done on
  // the third turn means two pauses of 2 ms. Messages are pumped in each pause, so the thread's
  // windows stay served during a long call. A stop ends the loop without a further turn and leaves
  // the status as the last turn set it.
  for (bool first = true; !StopRequested(); first = false) {
    if (!first) {
      PumpMessages();
      SleepFor(kFinishPauseMs);
    }
    if (turn()) return;
  }
}

// --- Groups -----------------------------------------------------------------------------------

bool CDrvDLL::DrvInitializeGroups(std::int32_t group, std::u16string_view station, std::u16string_view header,
                                  std::int32_t count) {
  // Holds the name of the entry point being called, so that the trace in the handler tells which
  // of the two calls threw.
  const char16_t* function = u"DrvRemoveGroup";
  try {
    if (!m_entries.QDrvRemoveGroup || !m_entries.QDrvAddGroup) return false;
    // The number is freed first, so that adding it again replaces the group's earlier definition.
    // What the driver returns for the removal is ignored.
    Call(m_entries.QDrvRemoveGroup, group);
    function = u"DrvAddGroup";
    const std::u16string s(station), h(header);
    // The addresses come from the call buffers, not from a parameter: they must have been prepared
    // as wide texts beforehand, for at least `count` lines.
    return Call(m_entries.QDrvAddGroup, group, s.c_str(), h.c_str(),
                const_cast<const char16_t* const*>(m_buffers.wideAddresses), count) != 0;
  } catch (...) {
    TraceGuard(FormatWide(u"%s - function '%s'", GuardText(u"DrvInitializeGroups"), function));
  }
  return false;
}

void CDrvDLL::DrvRemoveGroup(std::int32_t group) {
  Guarded([&] { return GuardText(u"DrvRemoveGroup"); }, [&] {
    if (m_entries.QDrvRemoveGroup) Call(m_entries.QDrvRemoveGroup, group);
  });
}

bool CDrvDLL::DrvIsGroupConnected(std::u16string_view station, std::u16string_view header) {
  // Stays false when the driver exports neither form, when the call throws and when the driver
  // answers anything other than 1.
  bool connected = false;
  Guarded([&] { return GuardText(u"DrvIsGroupConnected"); }, [&] {
    if (m_entries.QDrvIsGroupConnected) {
      const std::u16string s(station), h(header);
      connected = Call(m_entries.QDrvIsGroupConnected, s.c_str(), h.c_str()) == 1;
    } else if (m_entries.QDrvIsGroupConnectedA) {
      // The converted texts are temporaries that live until the end of this statement, so the
      // driver's pointers are good for the duration of the call and no longer.
      connected = Call(m_entries.QDrvIsGroupConnectedA, Multibyte(station).c_str(), Multibyte(header).c_str()) == 1;
    }
  });
  return connected;
}

void CDrvDLL::DrvResetGroup(std::u16string_view station, std::u16string_view header) {
  Guarded([&] { return GuardText(u"DrvResetGroup"); }, [&] {
    if (m_entries.QDrvResetGroup) {
      const std::u16string s(station), h(header);
      Call(m_entries.QDrvResetGroup, s.c_str(), h.c_str());
    } else if (m_entries.QDrvResetGroupA) {
      Call(m_entries.QDrvResetGroupA, Multibyte(station).c_str(), Multibyte(header).c_str());
    }
  });
}

void CDrvDLL::DrvOnIdle() {
  Guarded(u"Exception in Driver::DrvOnIdle", [&] {
    if (m_entries.QDrvOnIdle) Call(m_entries.QDrvOnIdle);
  });
}

// Returns 0 when the entry point is missing or the call throws, which a caller cannot tell from a
// 0 given by the driver.
std::intptr_t CDrvDLL::DrvExecuteMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::intptr_t result = 0;
  Guarded([&] { return GuardText(u"DrvExecuteMessage"); }, [&] {
    if (m_entries.QDrvExecuteMessage) result = Call(m_entries.QDrvExecuteMessage, message, wParam, lParam);
  });
  return result;
}

// --- Addresses (task thread) ------------------------------------------------------------------

bool CDrvDLL::DrvGetHeaderAddress(std::u16string_view stationA, std::u16string_view addressA,
                                  std::u16string_view stationB, std::u16string_view addressB, std::u16string& header,
                                  std::u16string& itemAddress) {
  header.clear();
  itemAddress.clear();
  bool found = false;
  // Declared outside the guarded block so that the buffers can be freed below even when the driver
  // call throws.
  char* headerA = nullptr;
  char* itemA = nullptr;
  const bool ok = Guarded([&] { return FormatWide(u"%s (%s)", GuardText(u"DrvGetHeaderAddress"), addressB); }, [&] {
    if (m_entries.QDrvGetHeaderAddress) {
      // These buffers start out zeroed, so a driver that writes nothing leaves two empty texts.
      std::vector<char16_t> headerOut(kHeaderAddressChars + 1, u'\0');
      std::vector<char16_t> itemOut(kHeaderAddressChars + 1, u'\0');
      const std::u16string sA(stationA), aA(addressA), sB(stationB), aB(addressB);
      found = Call(m_entries.QDrvGetHeaderAddress, sA.c_str(), aA.c_str(), sB.c_str(), aB.c_str(), headerOut.data(),
                   itemOut.data()) == 1;
      // Both texts are taken over whatever the driver answered; the return value alone tells
      // whether they count.
      header = Terminated(headerOut.data(), kDrvArgumentChars);
      itemAddress = Terminated(itemOut.data(), kDrvArgumentChars);
    } else if (m_entries.QDrvGetHeaderAddressA) {
      headerA = AllocateArray<char>(static_cast<std::int32_t>(kHeaderAddressChars));
      itemA = AllocateArray<char>(static_cast<std::int32_t>(kHeaderAddressChars));
      // Leaving here keeps `found` false, so the method reports failure; a buffer that was
      // allocated is freed after the guard.
      if (!headerA || !itemA) return;
      found = Call(m_entries.QDrvGetHeaderAddressA, Multibyte(stationA).c_str(), Multibyte(addressA).c_str(),
                   Multibyte(stationB).c_str(), Multibyte(addressB).c_str(), headerA, itemA) != 0;
      header = Cp1252ToUtf16(Terminated(headerA, kDrvArgumentChars));
      itemAddress = Cp1252ToUtf16(Terminated(itemA, kDrvArgumentChars));
    }
  });
  FreeBuffer(headerA);
  FreeBuffer(itemA);
  return ok && found;
}

std::int32_t CDrvDLL::DrvCompareAddress(std::u16string_view stationA, std::u16string_view addressA,
                                        std::u16string_view stationB, std::u16string_view addressB) {
  // The result is 0 when the driver has no compare function or the call throws, the same as a 0
  // from the driver itself.
  std::int32_t order = 0;
  const bool ok = Guarded([&] { return FormatWide(u"%s (%s)", GuardText(u"DrvCompareAddress"), addressA); }, [&] {
    if (m_entries.QDrvCompareAddress) {
      const std::u16string sA(stationA), aA(addressA), sB(stationB), aB(addressB);
      order = Call(m_entries.QDrvCompareAddress, sA.c_str(), aA.c_str(), sB.c_str(), aB.c_str());
    } else if (m_entries.QDrvCompareAddressA) {
      order = Call(m_entries.QDrvCompareAddressA, Multibyte(stationA).c_str(), Multibyte(addressA).c_str(),
                   Multibyte(stationB).c_str(), Multibyte(addressB).c_str());
    }
  });
  return ok ? order : 0;
}

// --- Reading ----------------------------------------------------------------------------------

void CDrvDLL::DrvReadGroupStart(std::u16string_view station, std::u16string_view header, std::int32_t count,
                                std::int32_t& status, std::int32_t group) {
  const bool ok = Guarded([&] { return FormatWide(u"%s :: Group '%d'", GuardText(u"DrvReadGroupStart"), group); }, [&] {
    // Zeroed before the call because a driver may leave the status untouched on success. It also
    // stays 0 when no start form is exported.
    status = 0;
    const DrvEntryPoints& e = m_entries;
    const std::u16string s(station), h(header);
    const auto* wide = const_cast<const char16_t* const*>(m_buffers.wideAddresses);
    const auto* multibyte = const_cast<const char* const*>(m_buffers.multibyteAddresses);
    // The first form exported wins, wide before "A". The address array must have been filled by a
    // prepare method for the same form and count; the Ex forms also receive the group number.
    if (e.QDrvReadGroupStart) {
      Call(e.QDrvReadGroupStart, s.c_str(), h.c_str(), wide, count, &status);
    } else if (e.QDrvReadGroupStartEx) {
      Call(e.QDrvReadGroupStartEx, s.c_str(), h.c_str(), wide, count, &status, group);
    } else if (e.QDrvReadGroupStartA) {
      Call(e.QDrvReadGroupStartA, Multibyte(station).c_str(), Multibyte(header).c_str(), multibyte, count, &status);
    } else if (e.QDrvReadGroupStartExA) {
      Call(e.QDrvReadGroupStartExA, Multibyte(station).c_str(), Multibyte(header).c_str(), multibyte, count, &status,
           group);
    }
  });
  // Set after the guard, so it replaces whatever the driver had stored before it threw.
  if (!ok) status = kCallThrew;
}

// Starts a block by its number where the driver allows it. On the first read the host adds the
// group, enters itself in block.hosts and starts by number; on the second it is found in the list
// and goes straight to the start. If the group cannot be added, the ordinary start forms are used
// and the next read tries to add it again.
void CDrvDLL::DrvReadGroupStartVirtual(std::u16string_view station, std::u16string_view header, std::int32_t count,
                                       std::int32_t& status, std::int32_t group, CDriverReadBlock& block) {
  // Carries the decision out of the guarded block, so that DrvReadGroupStart runs under its own
  // guard and not nested in this one. It stays false after an exception, so the kCallThrew status
  // is not overwritten.
  bool startForms = false;
  const bool ok = Guarded([&] { return GuardText(u"DrvReadGroupStartVirtual"); }, [&] {
    status = 0;
    const DrvEntryPoints& e = m_entries;
    bool registered = std::find(block.hosts.begin(), block.hosts.end(), this) != block.hosts.end();
    if (e.QDrvReadGroupStartEx2 && !registered) {
      std::int32_t added = 0;
      // The array that was filled decides the form of the registration, so the texts match the
      // character type the driver expects.
      if (m_buffers.wideAddresses && e.QDrvAddGroup) {
        const std::u16string s(station), h(header);
        added = Call(e.QDrvAddGroup, group, s.c_str(), h.c_str(),
                     const_cast<const char16_t* const*>(m_buffers.wideAddresses), count);
      } else if (m_buffers.multibyteAddresses && e.QDrvAddGroupA) {
        added = Call(e.QDrvAddGroupA, group, Multibyte(station).c_str(), Multibyte(header).c_str(),
                     const_cast<const char* const*>(m_buffers.multibyteAddresses), count);
      }
      if (added != 0) {
        // Returning here leaves `startForms` false as well, so no start is made and the block is
        // not touched again.
        if (StopRequested()) return;  // the block is the task's, which may be gone after a stop
        block.hosts.push_back(this);
        registered = true;
      }
    }
    if (e.QDrvReadGroupStartEx2 && registered)
      Call(e.QDrvReadGroupStartEx2, group, &status);
    else
      startForms = true;
  });
  if (!ok) status = kCallThrew;
  if (startForms) DrvReadGroupStart(station, header, count, status, group);
}

void CDrvDLL::DrvReadGroupFinish(std::int32_t group, std::int32_t count, std::int32_t& status) {
  const bool ok = Guarded([&] { return FormatWide(u"%s :: Group '%d'", GuardText(u"DrvReadGroupFinish"), group); }, [&] {
    // Taken once before polling, so all legacy lines of one read carry the same time.
    const DrvFileTime now = DrvLocalNow();
    status = 0;
    const DrvEntryPoints& e = m_entries;
    CDrvValue* values = m_buffers.values;
    PollFinish([&] {
      // Reset on each turn, so a status left by an unfinished turn does not end up as the result
      // of a later one.
      status = 0;
      if (e.QDrvReadGroupFinish && m_buffers.legacyValues) {
        // A return of 0 means not finished and leads to another turn. Values are collected only
        // with status 0; after an error the lines keep kDrvTypeNone from the preparation.
        if (!Call(e.QDrvReadGroupFinish, m_buffers.legacyValues, count, &status)) return false;
        if (status == 0) CollectDriverValues(DrvValueForm::kLegacy, count, now);
      } else if (e.QDrvReadGroupFinishExt && values) {
        // The driver fills the common array itself, so there is nothing to collect afterwards.
        return Call(e.QDrvReadGroupFinishExt, values, const_cast<const char16_t* const*>(m_buffers.wideTagNames), count,
                    &status) != 0;
      } else if (e.QDrvReadGroupFinishA && m_buffers.legacyValuesA) {
        if (!Call(e.QDrvReadGroupFinishA, m_buffers.legacyValuesA, count, &status)) return false;
        if (status == 0) CollectDriverValues(DrvValueForm::kLegacyA, count, now);
      } else if (e.QDrvReadGroupFinishExtA && m_buffers.valuesA) {
        if (!Call(e.QDrvReadGroupFinishExtA, m_buffers.valuesA, const_cast<const char* const*>(m_buffers.multibyteTagNames),
                  count, &status))
          return false;
        if (status == 0) CollectDriverValues(DrvValueForm::kExtA, count, now);
      }
      // Also reached when no finish form applies, which ends the polling on the first turn with
      // status 0.
      return true;
    });
  });
  if (!ok) status = kCallThrew;
}

// --- Writing ----------------------------------------------------------------------------------

bool CDrvDLL::PrepareForWritingItem(CDrvValue& value, std::u16string_view header, std::u16string_view address,
                                    std::int32_t group, std::int32_t line, const TagAddressKey& tag) {
  bool prepared = false;
  const auto text = [&] {
    return FormatWide(u"%s :: Group '%d', Line '%d'", GuardText(u"PrepareForWritingItem"), group, line);
  };
  Guarded(text, [&] {
    // A value without a type is refused before the texts of the previous call are released.
    if (value.type == kDrvTypeNone) return;
    const DrvEntryPoints& e = m_entries;
    // The value buffer of a group being written line by line stays: its lines come from it.
    ReleaseTextArrays();
    m_buffers.count = 1;
    // Only the Ext2 forms take a tag name, so it is looked up for them alone; DrvWriteItemStart
    // later reads it as entry 0 of the array.
    if (e.QDrvWriteItemStartExt2) {
      m_buffers.wideTagNames = AllocateArray<char16_t*>(1);
      if (m_buffers.wideTagNames) m_buffers.wideTagNames[0] = CopyWideText(TagName(&tag));
    } else if (e.QDrvWriteItemStartExt2A) {
      m_buffers.multibyteTagNames = AllocateArray<char*>(1);
      if (m_buffers.multibyteTagNames) m_buffers.multibyteTagNames[0] = CopyMultibyteText(TagName(&tag));
    }
    // The driver decides the type for this address, and the caller's value is converted in place
    // when it differs. An answer of kDrvTypeNone means the item cannot be written, and the value
    // is left as it was.
    const std::int32_t type = DriverType(header, address);
    if (type == kDrvTypeNone) return;
    if (type != value.type) ConvertDrvValue(type, value);
    prepared = true;
  });
  return prepared;
}

// Has no guard of its own: an exception from the driver passes to the caller's guard, so it must
// be called inside one. Integer is assumed when the driver exports neither type function.
std::int32_t CDrvDLL::DriverType(std::u16string_view header, std::u16string_view address) {
  const std::u16string h(header), a(address);
  if (m_entries.QDrvGetType) return Call(m_entries.QDrvGetType, h.c_str(), a.c_str());
  if (m_entries.QDrvGetTypeA) return Call(m_entries.QDrvGetTypeA, Multibyte(h).c_str(), Utf16ToCp1252(a).c_str());
  return kDrvTypeInteger;
}

void CDrvDLL::DrvWriteItemStart(std::u16string_view station, std::u16string_view header, std::u16string_view address,
                                std::int32_t group, std::int32_t line, const CDrvValue& value, std::int32_t& status) {
  const auto text = [&] {
    return FormatWide(u"%s :: Group '%d', Line '%d'", GuardText(u"DrvWriteItemStart"), group, line);
  };
  const bool ok = Guarded(text, [&] {
    status = 0;
    const DrvEntryPoints& e = m_entries;
    const std::u16string s(station), h(header), a(address);
    LegacyDrvValue legacy{};
    // The driver is given pointers to these local copies, in the layout its form takes, so the
    // caller's value is not handed out.
    CopyDrvValueData(value, legacy);
    CDrvValue whole{};
    CopyDrvValue(value, whole);
    // An empty text stands in when PrepareForWritingItem made no name array, so entry 0 is not
    // read from a null pointer.
    const char16_t* wideTag = m_buffers.wideTagNames ? m_buffers.wideTagNames[0] : u"";
    const char* multibyteTag = m_buffers.multibyteTagNames ? m_buffers.multibyteTagNames[0] : "";
    // The first exported form wins. Ext takes the whole value with quality and time, while Ext2
    // takes the legacy value plus the tag name.
    if (e.QDrvWriteItemStart) {
      Call(e.QDrvWriteItemStart, s.c_str(), h.c_str(), a.c_str(), &legacy, &status);
    } else if (e.QDrvWriteItemStartExt) {
      Call(e.QDrvWriteItemStartExt, s.c_str(), h.c_str(), a.c_str(), &whole, &status);
    } else if (e.QDrvWriteItemStartExt2) {
      Call(e.QDrvWriteItemStartExt2, s.c_str(), h.c_str(), a.c_str(), &legacy, wideTag, &status);
    } else if (e.QDrvWriteItemStartA) {
      Call(e.QDrvWriteItemStartA, Multibyte(s).c_str(), Multibyte(h).c_str(), Utf16ToCp1252(a).c_str(), &legacy,
           &status);
    } else if (e.QDrvWriteItemStartExt2A) {
      Call(e.QDrvWriteItemStartExt2A, Multibyte(s).c_str(), Multibyte(h).c_str(), Utf16ToCp1252(a).c_str(), &legacy,
           multibyteTag, &status);
    } else if (e.QDrvWriteItemStartExtA) {
      Call(e.QDrvWriteItemStartExtA, Multibyte(s).c_str(), Multibyte(h).c_str(), Utf16ToCp1252(a).c_str(), &whole,
           &status);
    }
  });
  if (!ok) status = kCallThrew;
}

void CDrvDLL::DrvWriteItemFinish(std::int32_t group, std::int32_t& status) {
  const bool ok = Guarded([&] { return FormatWide(u"%s :: Group '%d'", GuardText(u"DrvWriteItemFinish"), group); }, [&] {
    status = 0;
    // Without a finish function the write counts as done once it has started, with status 0.
    if (!m_entries.QDrvWriteItemFinish) return;
    PollFinish([&] {
      status = 0;
      return Call(m_entries.QDrvWriteItemFinish, &status) != 0;
    });
  });
  if (!ok) status = kCallThrew;
}

// Builds the addresses, names and values of a group write. The values are filled even when the
// driver has no group write at all, because DrvWriteGroupStart then asks for line-by-line writing,
// which takes its values from here.
bool CDrvDLL::PrepareForWritingGroup(std::int32_t count, std::u16string_view header, const DriverSheetRecord& record,
                                     const DriverSheetItem* lines) {
  bool prepared = false;
  Guarded([&] { return GuardText(u"PrepareForWritingGroup"); }, [&] {
    if (count <= 0 || !lines) return;
    ReleaseCallArrays();
    m_buffers.count = count;
    const DrvEntryPoints& e = m_entries;
    std::vector<std::u16string_view> addresses;
    std::vector<const TagAddressKey*> tags;
    for (std::int32_t i = 0; i < count; ++i) {
      addresses.push_back(SheetItemAddress(lines[i]));
      tags.push_back(lines[i].tag);
    }
    // Any wide form settles it for wide addresses, matching DrvWriteGroupStart, which tries all
    // the wide forms first. With no group form at all, neither array is made.
    if (e.QDrvWriteGroupStart || e.QDrvWriteGroupStartExt || e.QDrvWriteGroupStartExt2)
      FillAddressArrays(count, true, addresses);
    else if (e.QDrvWriteGroupStartA || e.QDrvWriteGroupStartExtA || e.QDrvWriteGroupStartExt2A)
      FillAddressArrays(count, false, addresses);
    if (e.QDrvWriteGroupStartExt2) {
      m_buffers.wideTagNames = AllocateArray<char16_t*>(count);
      for (std::int32_t i = 0; m_buffers.wideTagNames && i < count; ++i)
        m_buffers.wideTagNames[i] = CopyWideText(TagName(tags[static_cast<std::size_t>(i)]));
    } else if (e.QDrvWriteGroupStartExt2A) {
      m_buffers.multibyteTagNames = AllocateArray<char*>(count);
      for (std::int32_t i = 0; m_buffers.multibyteTagNames && i < count; ++i)
        m_buffers.multibyteTagNames[i] = CopyMultibyteText(TagName(tags[static_cast<std::size_t>(i)]));
    }
    m_buffers.values = AllocateArray<CDrvValue>(count);
    if (!m_buffers.values) return;
    // Asks the driver for the type of each line, so it can throw; `prepared` is then still false
    // and the group is not reported as ready.
    FillWriteValues(count, header, record, lines, addresses);
    prepared = true;
  });
  return prepared;
}

void CDrvDLL::FillWriteValues(std::int32_t count, std::u16string_view header, const DriverSheetRecord& record,
                              const DriverSheetItem* lines, const std::vector<std::u16string_view>& addresses) {
  for (std::int32_t i = 0; i < count; ++i) {
    CDrvValue& value = m_buffers.values[i];
    value.type = kDrvTypeNone;
    const TagAddressKey* tag = lines[i].tag;
    if (!tag || tag->tag == 0) continue;
    const std::int32_t type = DriverType(header, addresses[static_cast<std::size_t>(i)]);
    if (type == kDrvTypeNone) continue;
    // The low and high raw limits and the range switch belong to the worksheet, while the two
    // scale numbers belong to the line.
    const DrvWriteScaling scaling{record.rangeScaling != 0, record.rawLow, record.rawHigh, lines[i].scale1,
                                  lines[i].scale2};
    if (!TagToDrvValue(scaling, *tag, value)) {
      // Cleared again because a failed conversion may already have changed the value.
      value.type = kDrvTypeNone;
      continue;
    }
    if (type != value.type) ConvertDrvValue(type, value);
  }
}

void CDrvDLL::DrvWriteGroupStart(std::u16string_view station, std::u16string_view header, std::int32_t count,
                                 std::int32_t group, std::int32_t& status) {
  // Both are declared outside the guard, so they are freed at the end whichever form ran and also
  // after an exception.
  LegacyDrvValue* legacy = nullptr;
  CDrvValue* whole = nullptr;
  const bool ok = Guarded([&] { return FormatWide(u"%s :: Group '%d'", GuardText(u"DrvWriteGroupStart"), group); }, [&] {
    status = 0;
    const DrvEntryPoints& e = m_entries;
    // Checked before the value buffer, so the caller learns that the driver has no group write
    // whatever the state of the buffers.
    if (!e.HasWriteGroupStart()) {
      status = kWriteLineByLine;
      return;
    }
    CDrvValue* values = m_buffers.values;
    if (!values) return;
    // Makes the legacy copy on demand and keeps it in the outer `legacy`, which is what frees it.
    // The null returned on failure keeps the driver from being called without values.
    auto legacyCopy = [&] {
      legacy = AllocateArray<LegacyDrvValue>(count);
      for (std::int32_t i = 0; legacy && i < count; ++i) CopyDrvValueData(values[i], legacy[i]);
      return legacy;
    };
    const std::u16string s(station), h(header);
    const auto* wide = const_cast<const char16_t* const*>(m_buffers.wideAddresses);
    const auto* multibyte = const_cast<const char* const*>(m_buffers.multibyteAddresses);
    if (e.QDrvWriteGroupStart) {
      if (legacyCopy()) Call(e.QDrvWriteGroupStart, s.c_str(), h.c_str(), wide, legacy, count, &status);
    } else if (e.QDrvWriteGroupStartExt2) {
      if (legacyCopy())
        Call(e.QDrvWriteGroupStartExt2, s.c_str(), h.c_str(), wide, legacy,
             const_cast<const char16_t* const*>(m_buffers.wideTagNames), count, &status);
    } else if (e.QDrvWriteGroupStartExt) {
      // This form takes the layout of the prepared array, so the driver works on the array itself
      // and no copy is needed.
      Call(e.QDrvWriteGroupStartExt, s.c_str(), h.c_str(), wide, values, count, &status);
    } else if (e.QDrvWriteGroupStartExtA) {
      whole = AllocateArray<CDrvValue>(count);
      for (std::int32_t i = 0; whole && i < count; ++i) CopyDrvValue(values[i], whole[i]);
      if (whole) Call(e.QDrvWriteGroupStartExtA, Multibyte(s).c_str(), Multibyte(h).c_str(), multibyte, whole, count, &status);
    } else if (e.QDrvWriteGroupStartExt2A) {
      if (legacyCopy())
        Call(e.QDrvWriteGroupStartExt2A, Multibyte(s).c_str(), Multibyte(h).c_str(), multibyte, legacy,
             const_cast<const char* const*>(m_buffers.multibyteTagNames), count, &status);
    } else if (e.QDrvWriteGroupStartA) {
      if (legacyCopy()) Call(e.QDrvWriteGroupStartA, Multibyte(s).c_str(), Multibyte(h).c_str(), multibyte, legacy, count, &status);
    }
  });
  if (!ok) status = kCallThrew;
  FreeBuffer(legacy);
  FreeBuffer(whole);
}

void CDrvDLL::DrvWriteGroupFinish(std::int32_t group, std::int32_t& status) {
  const bool ok = Guarded([&] { return FormatWide(u"%s :: Group '%d'", GuardText(u"DrvWriteGroupFinish"), group); }, [&] {
    status = 0;
    if (!m_entries.QDrvWriteGroupFinish) return;
    // The driver is asked until it returns nonzero. If the host is stopped first, the status of
    // the last turn is what the caller gets, or 0 when there was none.
    PollFinish([&] {
      status = 0;
      return Call(m_entries.QDrvWriteGroupFinish, &status) != 0;
    });
  });
  if (!ok) status = kCallThrew;
}

}  // namespace zorvik
