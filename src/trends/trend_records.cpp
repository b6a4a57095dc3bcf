/*
 * Implements the trend task's records: tags that are tied to their names, groups that own database
 * handles, and batch names that are expanded and checked. A group tag's reference is derived from
 * its upper-case name, so copying a tag looks the name up again in the tags loaded at that moment.
 * Batch texts all pass through ExpandTrendText, and SetName then confines file names to the
 * project folder. The two six-decimal functions have to agree with each other to the last bit.
 */
#include "trends/trend_records.h"

#include <array>
#include <charconv>
#include <cmath>

#include "datasources/gateway_bindings.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/text_fields.h"
#include "platform/win/confined_path.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// --- Group tags -------------------------------------------------------------------------------

CTrendGroupTag::CTrendGroupTag(const CTrendGroupTag& other) { *this = other; }

CTrendGroupTag& CTrendGroupTag::operator=(const CTrendGroupTag& other) {
  // Going on would assign each text holder a view of its own buffer.
  if (this == &other) return *this;
  GroupIndex = other.GroupIndex;
  RowNumber = other.RowNumber;
  Spare = other.Spare;
  TagName = other.TagName.view();
  Label = other.Label.view();
  ThirdText = other.ThirdText.view();
  Resolve();
  return *this;
}

void CTrendGroupTag::SetTag(const TagAddressKey& key) {
  std::array<char16_t, kTrendNameBufferSize> name{};
  DBGetVarName(key, name.data(), static_cast<int>(name.size()));
  TagName = ToUpperWide(std::u16string_view(name.data()));
  Resolve();
}

// The name has to be the one that belongs to `key`. Nothing checks it here, but a later copy
// resolves from the name and would end up on another tag.
void CTrendGroupTag::SetTag(const TagAddressKey& key, std::u16string_view name) {
  // Upper-cased in place: one copy of the name per row.
  TagName = name;
  for (char16_t* at = TagName.GetBuffer(); *at != u'\0'; ++at) *at = ToUpperWide(*at);
  Tag = key;
  TagType = CVTypeVar(Tag);
}

void CTrendGroupTag::Resolve() {
  // Cleared first, so a name that finds nothing does not keep the former reference.
  Tag = TagAddressKey{};
  DBGetVar(Tag, TagName.view());
  TagType = CVTypeVar(Tag);
}

// --- Groups -----------------------------------------------------------------------------------

void CTrendGroup::Clear() {
  for (GatewayHandle& handle : DatabaseHandles) {
    if (handle == 0) continue;
    VnADOClose(handle);
    // Zeroing the handle keeps the destructor, which calls Clear again, from closing it twice.
    handle = 0;
  }
  Tags.clear();
  Description.FreeBuffer();
  SecondText.FreeBuffer();
  ThirdText.FreeBuffer();
}

TrendGroupDescription CTrendGroup::Describe(int groupIndex) const {
  TrendGroupDescription description;
  description.index = groupIndex;
  description.format = StorageFormat;
  description.lifetimeDays = Lifetime;
  description.tags.reserve(Tags.size());
  // A tag that did not resolve is passed on too, with its empty key, so positions still match the
  // rows.
  for (const CTrendGroupTag& tag : Tags) description.tags.push_back(tag.Tag);
  return description;
}

// --- Texts ------------------------------------------------------------------------------------

namespace {
// Room for any double in fixed notation with six decimals.
constexpr std::size_t kFixedTextSize = 400;

// The result points into `text`, which must outlive it. The largest double has 309 digits before
// the point; with sign, point and six decimals that is 317 characters, so the 400 are enough.
std::string_view FixedSix(double value, std::array<char, kFixedTextSize>& text) {
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 6);
  return {text.data(), static_cast<std::size_t>(result.ptr - text.data())};
}
}  // namespace

std::u16string FixedSixText(double value) {
  std::array<char, kFixedTextSize> text{};
  const std::string_view fixed = FixedSix(value, text);
  return std::u16string(fixed.begin(), fixed.end());
}

// For example 0.0078125 gives 7812.5 millionths, which rounds to the even 7812 and returns
// 0.007812.
double FixedSixValue(float value) {
  const double wide = value;
  if (!std::isfinite(wide)) return wide;
  // A float times 10^6 is exact in a double (24 + 14 significant bits), so rint rounds the
  // exact value to millionths, ties to even as the text does; the division of that whole
  // number is then the double nearest to the text, which is what reading the text gives.
  return std::rint(wide * 1e6) / 1e6;
}

// --- Batches ----------------------------------------------------------------------------------

std::u16string ExpandTrendText(std::u16string_view expression, std::u16string_view what) {
  std::u16string expanded;
  std::u16string error;
  if (!ExpandTextFields(expression, expanded, error)) {
    // Fields that do not compile the trend task says once, with the worksheet's line.
    const std::u16string text(expression);
    std::u16string compileError;
    // Nonzero means the fields compile, so the failure came from a value, as in "{BatchNo / 0}",
    // and is logged here.
    if (CVGetVarsInStringUnlogged(text.c_str(), nullptr, 0, nullptr, compileError) != 0)
      LogLine(LogLevel::Error, FormatWide(u"Trend: the %s \"%s\" does not expand: %s", what, expression, error));
    return {};
  }
  if (expanded.size() > kTrendExpansionLimit) expanded.resize(kTrendExpansionLimit);
  return expanded;
}

std::u16string CTrendBatchInfo::SetName(std::u16string_view expression, bool keepAsIs) {
  // `expression` must not be a view of Name, which is emptied here before the expression is read.
  std::u16string previous = std::move(Name);
  Name = ExpandTrendText(expression, u"batch name");
  if (!keepAsIs && !Name.empty()) {
    if (APIsAppendAppPath(Name.c_str()) != 0) Name = APAppPath(Name);
    const std::u16string project = APGetAppPath();
    // Checked after expansion and joining, since a harmless-looking "../b{BatchNo}" climbs out
    // only once it is joined to the folder.
    if (!IsPathInside(Name, project) || NormalPath(Name) == NormalPath(project)) {
      LogLine(LogLevel::Error,
              FormatWide(u"Trend: the batch file \"%s\" lies outside the project folder: no batch file is written", Name));
      Name.clear();
    }
  }
  // The old flag spoke of the old name; ChangeBatchName asks again for the new one.
  Exists = 0;
  return previous;
}

std::u16string CTrendBatchInfo::KeepName() {
  std::u16string previous = std::move(RecordingName);
  RecordingName = Name;
  return previous;
}

std::u16string CTrendBatchInfo::SetDescription(std::u16string_view expression) {
  Description = ExpandTrendText(expression, u"batch description");
  return Name;
}

}  // namespace zorvik
