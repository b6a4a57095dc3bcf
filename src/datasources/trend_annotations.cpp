// The annotations of CTrendDataSourceBase: rows of a text file or database table that touch the
// window and belong to one of the trend's fields, handed out as CTrendPen records.
#include <mutex>

#include "datasources/trend_data_source_base.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// SetupAnnotationColumns adds the columns in this same order, and ReadAnnotation reads them by
// number. A column added in one place must be added at the same position in the other, or each
// later value is read from its neighbour.
enum AnnotationColumn {
  kType,
  kAnnotationId,
  kContent,
  kX1,
  kX2,
  kY1,
  kY2,
  kZ,
  kImageFitMode,
  kTextBaseWidth,
  kTextBaseHeight,
  kFont,
};

// Joins seven parts into m_details: the time of X2, Y1, Y2, the fit mode, the two base sizes and
// the font, so a record holds six separators.
constexpr char16_t kDetailsSeparator = u'\x02';

// A key is written into the filter as a quoted literal: a quote or backslash would end the
// literal and change what the filter selects.
bool IsLiteralSafe(std::u16string_view key) { return key.find_first_of(u"'\\") == std::u16string_view::npos; }

}  // namespace

// An annotation source that exists is kept and gets its columns afresh; otherwise one is made from
// the evaluated source text. An empty text means the trend has no annotations.
void CTrendDataSourceBase::SetupAnnotationColumns() {
  std::lock_guard data(DataLock());
  if (m_strAnnotationSource.empty()) return;
  CGridDataSource* source = m_pAnnotationSource ? m_pAnnotationSource.get() : GetAnnotationSource(true);
  if (source == nullptr) return;
  // Closed and emptied first, so that a repeated set-up does not add the twelve columns a second
  // time and shift the column numbers.
  if (source->IsOpen()) source->Close();
  source->RemoveAllColumns();
  const std::int32_t position = m_bNumericAxis ? kGridColumnInteger4 : kGridColumnDateTime;
  source->AddColumn(u"Type", kGridColumnInteger4);
  source->AddColumn(u"AnnotationID", kGridColumnText);
  source->AddColumn(u"AnnotationContent", kGridColumnText);
  source->AddColumn(u"X1", position);
  source->AddColumn(u"X2", position);
  source->AddColumn(u"Y1", kGridColumnReal);
  source->AddColumn(u"Y2", kGridColumnReal);
  source->AddColumn(u"Z", kGridColumnInteger4);
  source->AddColumn(u"ImageFitMode", kGridColumnInteger4);
  source->AddColumn(u"TextBaseWidth", kGridColumnInteger4);
  source->AddColumn(u"TextBaseHeight", kGridColumnInteger4);
  source->AddColumn(u"Font", kGridColumnText);
  source->Open();
}

// Returns its own argument so that a call can be chained with Format. Without a source the value
// is cleared, so no earlier value shows through.
CTrendValue& CTrendDataSourceBase::GetAnnotationValue(CTrendValue& out, int column, bool bTime) {
  CGridDataSource* source = m_pAnnotationSource.get();
  if (source == nullptr) {
    out.Clear();
  } else if (bTime) {
    FileTime time;
    out = CTrendValue::FromTime(source->GetFieldTime(time, column));
  } else {
    out = CTrendValue::FromDouble(source->GetFieldDouble(column));
  }
  return out;
}

// True means that the filter was accepted and the cursor stands on a first record, which
// RefreshAnnotations relies on.
bool CTrendDataSourceBase::QueryAnnotations() {
  std::lock_guard data(DataLock());
  CGridDataSource* source = m_pAnnotationSource.get();
  if (source == nullptr || m_keyToField.empty()) return false;
  std::u16string start;
  std::u16string end;
  m_windowStart.Format(start);
  m_windowEnd.Format(end);
  // Times are quoted literals in the filter, while numbers stand bare, as in X2>=0.000000.
  if (!m_bNumericAxis) {
    start = u"'" + start + u"'";
    end = u"'" + end + u"'";
  }
  std::u16string keys;
  for (const auto& entry : m_keyToField) {
    if (!IsLiteralSafe(entry.first)) {
      LogLine(LogLevel::Error, u"Trend data source: the field key \"" + entry.first +
                                   u"\" holds a quote or backslash; its annotations are not read");
      continue;
    }
    if (!keys.empty()) keys += u" OR ";
    keys += ColumnText(u"AnnotationID") + u"='" + entry.first + u"'";
  }
  // With no usable key the filter would end in an empty pair of brackets, so nothing is asked.
  if (keys.empty()) return false;
  // An annotation touches the window when it ends at or after the start and begins at or before
  // the end. With a window of 0 to 600, one from -600 to 0 passes because 0>=0. Fit mode 2 passes
  // at any position, but still needs a matching key.
  const std::u16string filter = u"(  ( " + ColumnText(u"X2") + u">=" + start + u" AND " + ColumnText(u"X1") + u"<=" + end +
                                u" )  OR " + ColumnText(u"ImageFitMode") + u"= 2 ) AND ( " + keys + u" ) ";
  return source->Query(filter) && source->MoveFirst();
}

// The record is written after the key has been found, so a false result leaves it as it was.
bool CTrendDataSourceBase::ReadAnnotation(CTrendPen& record) {
  std::lock_guard data(DataLock());
  CGridDataSource* source = m_pAnnotationSource.get();
  if (source == nullptr) return false;
  std::u16string text;
  const auto found = m_keyToField.find(source->GetFieldText(text, kAnnotationId));
  if (found == m_keyToField.end()) return false;
  const bool asTime = !m_bNumericAxis;
  CTrendValue x1;
  CTrendValue x2;
  GetAnnotationValue(x1, kX1, asTime);
  GetAnnotationValue(x2, kX2, asTime);
  char16_t buffer[256];
  const int length = CVGetStrFromTime(x2.GetTime(), buffer, 255);
  std::u16string details(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
  details += kDetailsSeparator;
  // These go through double, whole numbers included: a base width of 10 becomes 10.000000.
  for (int column : {kY1, kY2, kImageFitMode, kTextBaseWidth, kTextBaseHeight}) {
    CTrendValue value;
    GetAnnotationValue(value, column, false).Format(text);
    details += text;
    details += kDetailsSeparator;
  }
  details += source->GetFieldText(text, kFont);
  record.m_details = details;
  record.m_content = source->GetFieldText(text, kContent);
  record.m_nZ = static_cast<std::int32_t>(WideToInt64(source->GetFieldText(text, kZ)));
  record.m_nType = static_cast<std::int32_t>(WideToInt64(source->GetFieldText(text, kType)));
  record.m_nField = found->second;
  record.m_x1 = x1;
  return true;
}

// The data lock is held for the whole pass, so OnAnnotation runs inside it, and the nested calls
// take it again on the same thread.
void CTrendDataSourceBase::RefreshAnnotations() {
  std::lock_guard data(DataLock());
  CGridDataSource* source = m_pAnnotationSource.get();
  if (source == nullptr || !source->IsOpen()) return;
  // A successful query leaves the cursor on the first record.
  if (!QueryAnnotations()) return;
  CTrendPen record;
  do {
    if (ReadAnnotation(record)) OnAnnotation(record);
  } while (source->MoveNext());
}

}  // namespace zorvik
