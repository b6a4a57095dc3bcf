/*
 * Serves a grid of vibration measures from values that clients store in the source. Open turns
 * column names into value indexes in m_columnMap; GetFieldDouble looks a column up there and lets
 * m_kind decide which stored value that index and m_current select. Only Open with kind 3 fills
 * the map, and it also drops the arrays and the position range, so those have to be set after it.
 * Settings travel separately: Serialize archives the texts by version, CopySettings copies them,
 * and ReadSettings takes the kind and the stream settings from a byte buffer.
 */
#include "datasources/grid_data_source_via.h"

#include <stdexcept>
#include <string_view>

#include "platform/com/safe_array.h"
#include "util/archive.h"
#include "util/diagnostic_log.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {

const CRuntimeClass CGridDataSourceVIA::classCGridDataSourceVIA{"CGridDataSourceVIA", 0,
                                                                &CreateRuntimeObject<CGridDataSourceVIA>};

namespace {

// Objects in one file initialise in the order of their definition, so the class object above is
// ready before it is registered.
const RuntimeClassRegistration viaRegistration(CGridDataSourceVIA::classCGridDataSourceVIA);

struct ColumnIndex {
  std::u16string_view name;
  std::int32_t index;
};
// Names may share an index: Amp, CHA, Speed and Y all give 1. What an index reads is settled
// later, by the kind, in GetFieldDouble.
constexpr ColumnIndex kColumnIndexes[] = {
    {u"Freq", 0},      {u"Amp", 1},       {u"CHA", 1},  {u"CHB", 2},     {u"Time_Stamp", 0},
    {u"Speed", 1},     {u"1XPhase", 2},   {u"1XAmp", 3}, {u"DCGap", 4},  {u"Vibration", 5},
    {u"KP", 6},        {u"Overall", 7},   {u"X", 0},    {u"Y", 1},       {u"XAxis", 2},
};

// The order in which an archive holds the setting texts, and the version that added each run.
constexpr std::size_t kArchivedTexts[] = {0, 1, 7, 2, 3, 4, 5, 6, 11, 12};
struct ArchivedRun {
  std::uint16_t version;
  std::size_t first;
  std::size_t last;
};
// Both ends are inclusive. The runs must stay in ascending version order because loading reads
// them in sequence: a version 2 archive holds text 13, then 8 to 10, and ends there.
constexpr ArchivedRun kLaterTexts[] = {{1, 13, 13}, {2, 8, 10}, {3, 14, 18}};

}  // namespace

double ReadArrayValue(const VARIANT& value, std::int32_t position) {
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return 0;
  SAFEARRAY* array = value.parray;
  const std::uint32_t dimensions = SafeArrayGetDim(array);
  VARTYPE type = VT_EMPTY;
  if ((dimensions != 1 && dimensions != 2) || Failed(SafeArrayGetVartype(array, &type))) return 0;
  const std::int32_t indices[2] = {position, 0};
  VARIANT element;
  if (type == VT_VARIANT) {
    if (Failed(SafeArrayGetElement(array, indices, &element))) return 0;
  } else {
    // The raw element lands at the start of the variant's value storage, and its type is set
    // afterwards so that the matching member can be read below.
    if (Failed(SafeArrayGetElement(array, indices, &element.llVal))) return 0;
    element.vt = type;
  }
  double result = 0;
  if (element.vt == VT_R4) {
    result = element.fltVal;
  } else if (element.vt == VT_R8) {
    result = element.dblVal;
  } else {
    VARIANT converted;
    // A failed conversion, such as the text "abc", leaves the result at 0.
    if (Succeeded(VariantChangeType(&converted, &element, 0, VT_R8))) result = converted.dblVal;
    VariantClear(&converted);
  }
  // The element is a copy, so a string in it has to be freed here.
  VariantClear(&element);
  return result;
}

std::int32_t ArrayValueUpperBound(const VARIANT& value) {
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return 0;
  const std::uint32_t dimensions = SafeArrayGetDim(value.parray);
  std::int32_t bound = 0;
  // Dimensions count from 1, so passing their number asks for the last one: a table of 3 rows and
  // 2 columns gives 1.
  if ((dimensions != 1 && dimensions != 2) || Failed(SafeArrayGetUBound(value.parray, dimensions, &bound))) return 0;
  return bound;
}

// These defaults also show after loading an older archive: version 1 holds no texts 14 to 18, so
// they stay "-1".
CGridDataSourceVIA::CGridDataSourceVIA() {
  for (const std::size_t one : {0, 6, 13}) m_texts[one] = u"1";
  for (const std::size_t zero : {1, 11, 12}) m_texts[zero] = u"0";
  for (std::size_t i = 14; i <= 18; ++i) m_texts[i] = u"-1";
}

CGridDataSourceVIA::~CGridDataSourceVIA() { ClearValueArrays(); }

// Frees what each variant owns and leaves it empty, so Open, Close and the destructor can each
// call it regardless of what ran before.
void CGridDataSourceVIA::ClearValueArrays() {
  for (VARIANT& array : m_arrays) VariantClear(&array);
}

void CGridDataSourceVIA::SetValueArray(std::size_t index, const VARIANT& value) {
  VariantCopy(&m_arrays.at(index), &value);
}

void CGridDataSourceVIA::SetPositions(std::int32_t first, std::int32_t last, std::int32_t current) {
  m_first = first;
  m_last = last;
  m_current = current;
}

void CGridDataSourceVIA::SetPositionScale(double step, double offset) {
  m_positionStep = step;
  m_positionOffset = offset;
}

// Storing writes all 19 texts (10, then 1, 3 and 5). Loading assigns only the texts that the
// archive's version holds; the others keep their present values.
void CGridDataSourceVIA::Serialize(CArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteWord(kArchiveVersion);
    for (const std::size_t text : kArchivedTexts) archive.WriteString(m_texts[text]);
    for (const ArchivedRun& run : kLaterTexts)
      for (std::size_t text = run.first; text <= run.last; ++text) archive.WriteString(m_texts[text]);
    return;
  }
  const std::uint16_t version = archive.ReadWord();
  for (const std::size_t text : kArchivedTexts) m_texts[text] = archive.ReadString();
  for (const ArchivedRun& run : kLaterTexts)
    if (version >= run.version)
      for (std::size_t text = run.first; text <= run.last; ++text) m_texts[text] = archive.ReadString();
}

bool CGridDataSourceVIA::Open() {
  if (m_kind != kMappedKind) return false;
  ClearValueArrays();
  m_columnMap.clear();
  m_columnMap.reserve(m_columns.size());
  for (const auto& column : m_columns) {
    const ColumnIndex* found = nullptr;
    for (const ColumnIndex& known : kColumnIndexes)
      if (EqualsNoCase(known.name, column->m_name)) found = &known;
    // Stopping, rather than skipping, keeps entry i tied to column i: Freq, Level, Amp maps to
    // {0}, and Amp is never looked up.
    if (found == nullptr) break;
    m_columnMap.push_back(found->index);
  }
  m_first = -1;
  m_last = -1;
  return false;
}

void CGridDataSourceVIA::Close() {
  m_open = false;
  ClearValueArrays();
}

bool CGridDataSourceVIA::IsWriteLocked() { return true; }
bool CGridDataSourceVIA::Query(std::u16string_view) { return false; }
bool CGridDataSourceVIA::IsReadOnly() { return true; }

bool CGridDataSourceVIA::MoveFirst() {
  if (!m_open) return false;
  m_current = m_first;
  return true;
}

bool CGridDataSourceVIA::MoveLast() {
  if (!m_open) return false;
  m_current = m_last;
  return true;
}

// Compares positions without asking m_open, so a range given through SetPositions can be walked on
// a closed source.
bool CGridDataSourceVIA::MoveNext() {
  if (m_current >= m_last) return false;
  ++m_current;
  return true;
}

bool CGridDataSourceVIA::MovePrevious() {
  if (m_current <= m_first) return false;
  --m_current;
  return true;
}

// -1 marks "no records": no position below 0 is ever a record.
bool CGridDataSourceVIA::MoveTo(std::int32_t record) {
  // Added in 64 bits so that a large record number cannot overflow. With first 2, record 3 gives
  // position 5.
  const std::int64_t position = static_cast<std::int64_t>(m_first) + record;
  if (position < 0 || position < m_first || position > m_last) return false;
  m_current = static_cast<std::int32_t>(position);
  return true;
}

int CGridDataSourceVIA::GetRecordText(char16_t*, int) { return 0; }
int CGridDataSourceVIA::GetRecordTextSize() { return static_cast<int>(m_recordText.size()); }

bool CGridDataSourceVIA::SeekOldest() {
  if (!m_open || m_kind == kMappedKind) return false;
  m_first = 0;
  m_last = 0;
  m_current = 0;
  return true;
}

FileTime& CGridDataSourceVIA::GetFieldTime(FileTime& time, std::int32_t) {
  time = FileTime{};
  return time;
}

double CGridDataSourceVIA::PositionValue() const { return m_current * m_positionStep + m_positionOffset; }

double CGridDataSourceVIA::ShortArrayValue(std::int32_t index) const {
  // The index picks the array and the position its element: index 1 at position 3 reads
  // m_shortArrays[1][3].
  if (m_current < 0 || m_current > 3 || index < 0 || index > 2) return kGapValue;
  return m_shortArrays[static_cast<std::size_t>(index)][static_cast<std::size_t>(m_current)];
}

double CGridDataSourceVIA::GetFieldDouble(std::int32_t column) {
  if (column < 0 || static_cast<std::size_t>(column) >= m_columnMap.size()) {
    LogLine(LogLevel::Error, FormatWide(u"Vibration grid source: column %d has no value mapped to it", column));
    throw std::invalid_argument("vibration grid source: a column without a value");
  }
  const std::int32_t index = m_columnMap[static_cast<std::size_t>(column)];
  const std::int32_t p = m_current;
  const auto& [a, b, c] = m_arrays;
  switch (m_kind) {
    case 0:
      switch (index) {
        case 0:
          return PositionValue();
        case 5:
          return ReadArrayValue(a, p);
        case 6:
          // The comparison is strict: with an upper bound of 2, position 1 reads C and position 2
          // gives the gap value.
          return p < ArrayValueUpperBound(c) ? ReadArrayValue(c, p) : kGapValue;
        case 7:
          return m_singles[4];
        default:
          // Indexes 1 to 4 take singles 0 to 3; index 0 is handled above, so the subtraction
          // cannot wrap.
          return m_singles[static_cast<std::size_t>(index - 1)];
      }
    case 1:
      if (index == 0) return PositionValue();
      return index == 1 ? ReadArrayValue(a, p) : 0;
    case 2:
      if (index == 0) return ReadArrayValue(a, p);
      if (index == 1) return ReadArrayValue(b, p);
      // C acts as a switch for each position: B shows only where C reads exactly 1.
      if (index == 6) return ReadArrayValue(c, p) == 1.0 ? ReadArrayValue(b, p) : kGapValue;
      return ShortArrayValue(index);
    case kMappedKind:
      return ShortArrayValue(index);
    default:
      return 0;
  }
}

void CGridDataSourceVIA::CopySettings(const CGridDataSource& other) {
  // A source of another class fails the cast and leaves the texts as they are.
  if (const auto* from = dynamic_cast<const CGridDataSourceVIA*>(&other)) m_texts = from->m_texts;
}

CGridDataSource* CGridDataSourceVIA::CopyFrom(const CGridDataSource& other) {
  CGridDataSource::CopyFrom(other);
  CopySettings(other);
  return this;
}

void CGridDataSourceVIA::ReadSettings(CByteBuffer& settings) {
  bool whole = settings.ReadInt32(m_stream.number);
  // The read stands left of && so that it still runs after an earlier one has failed; swapping the
  // operands would skip it.
  whole = settings.ReadInt32(m_kind) && whole;
  whole = settings.ReadDouble(m_stream.value) && whole;
  CWideStringHolder<64> text;
  for (std::u16string& setting : m_stream.texts) {
    whole = settings.ReadString(text) && whole;
    setting.assign(text.view());
  }
  for (std::int32_t& number : m_stream.numbers) whole = settings.ReadInt32(number) && whole;
  for (double& value : m_stream.values) whole = settings.ReadDouble(value) && whole;
  if (!whole) LogLine(LogLevel::Error, u"Vibration grid source: the settings stream ends early; the missing settings are kept");
}

}  // namespace zorvik
