/*
 * Gives a grid source without rows of its own: moves, seeks and record edits answer false, and
 * Open only raises a flag. What it does hold is the state that subclasses share, namely the
 * columns, filter, sort order, zone and current record text. A typed field read takes one path:
 * GetFieldDouble and GetFieldTime ask GetFieldText, which has LoadRecordText bring the record text
 * up to date and then cuts it at the separator. A subclass that keeps m_recordText current
 * therefore gets these reads without overriding them.
 */
#include "datasources/grid_data_source.h"

#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {

const CRuntimeClass CGridDataSource::classCGridDataSource{"CGridDataSource", 0,
                                                          &CreateRuntimeObject<CGridDataSource>};
namespace {
// Statics of one source file are initialised in the order they are defined, so the class record
// above is complete before it is registered here.
const RuntimeClassRegistration gridRegistration(CGridDataSource::classCGridDataSource);
}  // namespace

CGridDataSource::CGridDataSource() { m_timeZone.Init(u""); }

// Subclasses close their own resources; the base only lets go of what it holds.
CGridDataSource::~CGridDataSource() { m_open = false; }

void CGridDataSource::Serialize(CArchive&) {}
void CGridDataSource::AssertValid() const {}

bool CGridDataSource::Open() {
  m_open = true;
  return true;
}

void CGridDataSource::EndRead() {}
bool CGridDataSource::IsOpen() { return m_open; }
void CGridDataSource::Close() { m_open = false; }

// Names are not checked for duplicates. RemoveColumn takes out one match per call, so a second
// column of the same name survives the first removal.
void CGridDataSource::AddColumn(std::u16string_view name, std::int32_t type) {
  m_columns.push_back(std::make_unique<CGridColumn>(std::u16string(name), type));
}

void CGridDataSource::RemoveColumn(std::u16string_view name) {
  for (auto at = m_columns.begin(); at != m_columns.end(); ++at) {
    if (EqualsNoCase((*at)->m_name, name)) {
      // Erasing invalidates the iterator, so the loop has to end here.
      m_columns.erase(at);
      return;
    }
  }
}

void CGridDataSource::RemoveAllColumns() { m_columns.clear(); }
bool CGridDataSource::IsWriteLocked() { return false; }
bool CGridDataSource::CanEditRecords() { return false; }
int CGridDataSource::ReservedSlot13() { return 0; }
bool CGridDataSource::IsAggregated() { return false; }

bool CGridDataSource::Query(std::u16string_view filter) {
  m_filterText.assign(filter);
  return true;
}

bool CGridDataSource::MoveFirst() { return false; }
bool CGridDataSource::MoveNext() { return false; }
bool CGridDataSource::MoveLast() { return false; }
bool CGridDataSource::MoveTo(std::int32_t) { return false; }

// The size can be ignored: the buffer holds one character more than it, so the terminator fits
// even when size is 0.
int CGridDataSource::GetRecordText(char16_t* buffer, int) {
  if (buffer) buffer[0] = u'\0';
  return 0;
}

int CGridDataSource::GetRecordTextSize() { return 0; }
std::int32_t CGridDataSource::GetFieldQuality(std::int32_t, std::int32_t) { return kQualityGood; }
void CGridDataSource::ReservedSlot23() {}
void CGridDataSource::CopySettings(const CGridDataSource&) {}
bool CGridDataSource::AddRecord(std::u16string_view) { return false; }
bool CGridDataSource::DeleteRecord() { return false; }
bool CGridDataSource::UpdateRecord(std::u16string_view) { return false; }
int CGridDataSource::ReservedSlot28() { return 0; }
void CGridDataSource::ReadSettings(CByteBuffer&) {}
void CGridDataSource::ReadSettingsText(std::u16string_view, CTextTokenizer&) {}
bool CGridDataSource::IsReadOnly() { return false; }

int CGridDataSource::GetValuePair(std::int32_t& first, std::int32_t& second) {
  first = 0;
  second = 0;
  return 0;
}

void CGridDataSource::SetFirstValuePair(std::int32_t first, std::int32_t second) {
  m_firstValue = first;
  m_secondValue = second;
}

void CGridDataSource::ReservedSlot34() {}
int CGridDataSource::GetRecordLimit() { return -1; }
int CGridDataSource::ReservedSlot36() { return 0; }
int CGridDataSource::ReservedSlot37() { return -1; }
// Nothing to build here, as the text was put in place by SetCurrentRecordText or by a subclass.
// GetFieldText calls this before each cut.
bool CGridDataSource::LoadRecordText() { return true; }
bool CGridDataSource::ReservedSlot39() { return true; }

// A double: a single-precision read would turn 16777217 into 16777216.
double CGridDataSource::GetFieldDouble(std::int32_t column) {
  std::u16string text;
  return WideToDouble(GetFieldText(text, column));
}

FileTime& CGridDataSource::GetFieldTime(FileTime& time, std::int32_t column) {
  // Cleared first, so a field that does not read as a time leaves 0 and not the caller's old
  // value.
  time = FileTime{};
  std::u16string text;
  FileTime local;
  if (!CVGetLocalFileTimeFromStr(GetFieldText(text, column), local, 2)) return time;
  // A local time that has no UTC counterpart stays 0 rather than a time of another day.
  if (!m_timeZone.LocalToUtc(local, time)) time = FileTime{};
  return time;
}

// Skips one separator per column, then takes the text up to the next one. With ';' as separator
// and the record "a;bc;d", column 1 starts at 2, ends at 4 and gives "bc"; column 3 finds no third
// separator and stays empty. While the separator is still kNoSeparator, a record without that
// character is field 0 as a whole.
std::u16string& CGridDataSource::GetFieldText(std::u16string& text, std::int32_t column) {
  // Must come before the view below is taken: an override may rebuild m_recordText and move its
  // characters.
  LoadRecordText();
  text.clear();
  if (column < 0) return text;
  const std::u16string_view record(m_recordText);
  std::size_t start = 0;
  for (std::int32_t piece = 0; piece < column; ++piece) {
    const std::size_t separator = record.find(static_cast<char16_t>(m_separatorChar), start);
    if (separator == std::u16string_view::npos) return text;
    start = separator + 1;
  }
  const std::size_t end = record.find(static_cast<char16_t>(m_separatorChar), start);
  text.assign(record.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
  return text;
}

bool CGridDataSource::SeekAfter(std::int32_t, std::u16string_view, bool) { return false; }
bool CGridDataSource::SeekBefore(std::int32_t, std::u16string_view, bool) { return false; }
bool CGridDataSource::SeekOldest() { return false; }
bool CGridDataSource::SeekNewest() { return false; }
void CGridDataSource::SetFlag() { m_flag = 1; }
int CGridDataSource::GetFlag() { return m_flag; }
bool CGridDataSource::IsOptionCleared() { return false; }
bool CGridDataSource::IsDatabaseSource() { return false; }

// Only stores the order. m_sortCount is left alone, so this does not by itself turn an unsorted
// source into a sorted one.
void CGridDataSource::SetSortOrder(std::int32_t column, bool ascending) {
  m_sortColumn = column;
  m_sortAscending = ascending;
}

// Columns are added to those already here: a source with A and B that copies itself ends up with
// A, B, A, B. Each copy is a new CGridColumn, because a source owns its columns.
CGridDataSource* CGridDataSource::CopyFrom(const CGridDataSource& other) {
  m_filterText = other.m_filterText;
  // Counted first: copying from itself must not walk into the copies it appends.
  const std::size_t count = other.m_columns.size();
  m_columns.reserve(m_columns.size() + count);
  for (std::size_t i = 0; i < count; ++i)
    m_columns.push_back(std::make_unique<CGridColumn>(other.m_columns[i]->m_name, other.m_columns[i]->m_type));
  m_separatorSet = other.m_separatorSet;
  m_contextText = other.m_contextText;
  m_flag = other.m_flag;
  return this;
}

int CGridDataSource::SetDecimation(std::int32_t) { return 0; }

}  // namespace zorvik
