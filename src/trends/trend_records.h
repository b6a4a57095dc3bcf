// The plain records of the trend task: a trend group as the task describes it to the core
// library's history engine, one trended tag of it, the batch state of a group and a tag that
// the tags database marks for a group.
//
// Contract:
// - The records never lock, never post messages and never touch files; they call the core
//   library only to resolve names, types and expansions, and the database gateway only to
//   close the handles a group owns.
// - A copied group tag resolves its reference again from the copied name: a tag renamed or
//   deleted in between gets what DBGetVar gives for that name, never the source's reference.
// - Batch names come from tag values that remote clients can write. A batch file name that
//   lies outside the project folder once expanded (absolute elsewhere, or climbing out with
//   "..") becomes the empty name, with a log line; a database batch keeps its name, which is
//   only ever bound as a value.
// - Expansions are cut at 255 characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/history_engine.h"
#include "platform/db/gateway_module.h"
#include "util/tag_address_key.h"
#include "util/wide_string_holder.h"

namespace zorvik {

// The storage formats of a trend group (header field 10).
inline constexpr std::int32_t kTrendFormatDayFiles = 0;
inline constexpr std::int32_t kTrendFormatDatabase = 1;
inline constexpr std::int32_t kTrendFormatEcho = 2;
inline constexpr std::int32_t kTrendFormatHistorian = 3;

inline constexpr int kTrendCompiledSize = 2048;
inline constexpr int kTrendNameBufferSize = 1024;
inline constexpr std::size_t kTrendExpansionLimit = 255;

// One trended tag of a group, in row order.
class CTrendGroupTag {
 public:
  CTrendGroupTag() = default;
  // Copies everything but the reference, which is resolved again from the copied name.
  CTrendGroupTag(const CTrendGroupTag& other);
  CTrendGroupTag& operator=(const CTrendGroupTag& other);

  // Name (upper case) from the reference, then reference and type resolved from that name.
  void SetTag(const TagAddressKey& key);
  // The same for a reference whose name the caller has made already (any case): that name
  // is what the reference resolves from, so it is kept with no lookup.
  void SetTag(const TagAddressKey& key, std::u16string_view name);

  std::int32_t GroupIndex = 0;  // from 0
  CWideStringHolder<64> TagName;
  CWideStringHolder<64> Label;
  CWideStringHolder<64> ThirdText;
  std::int32_t RowNumber = 0;  // from 1
  TagAddressKey Tag{};
  std::int32_t TagType = 0;
  std::uint64_t Spare = 0;

 private:
  void Resolve();
};

// A trend worksheet as the history engine takes it, in the engine's field order.
class CTrendGroup {
 public:
  CTrendGroup() = default;
  ~CTrendGroup() { Clear(); }
  CTrendGroup(const CTrendGroup&) = delete;
  CTrendGroup& operator=(const CTrendGroup&) = delete;

  // Closes the database handles that are open (each then zero), empties the tags and frees
  // the texts.
  void Clear();
  // What the engine of the running library copies of the group.
  TrendGroupDescription Describe(int groupIndex) const;

  CWideStringHolder<64> Description;
  TagAddressKey DisableTag{};
  CWideStringHolder<64> SecondText;
  std::int32_t StorageFormat = 0;
  std::int32_t Field9 = 0;
  std::int32_t Lifetime = 0;  // days; 0 keeps history for ever
  std::array<std::int32_t, 2> Words{};
  CWideStringHolder<64> ThirdText;
  std::vector<CTrendGroupTag> Tags;
  std::array<std::int32_t, 4> MoreWords{};
  std::int32_t Field17 = 0;
  std::array<std::uint8_t, kTrendCompiledSize> Compiled{};
  std::array<GatewayHandle, 4> DatabaseHandles{};
};

// The batch state of one group.
class CTrendBatchInfo {
 public:
  // The name becomes the expansion of `expression`; a file batch's relative name is joined
  // to the project folder unless `keepAsIs` (database batches). Exists becomes 0. Returns
  // the previous name.
  std::u16string SetName(std::u16string_view expression, bool keepAsIs);
  // The recording name becomes the name; returns the previous recording name.
  std::u16string KeepName();
  // The description becomes the expansion of `expression`; returns the current name.
  std::u16string SetDescription(std::u16string_view expression);

  std::int32_t State = 0;  // 1 while the batch start value is above 0
  std::u16string Name;
  std::u16string RecordingName;
  std::u16string Description;
  std::int32_t Exists = 0;
};

// A tag the tags database marks for a group, while its worksheet loads.
class CTrendMarkedTag {
 public:
  CTrendMarkedTag(std::u16string_view tagName, double deadBand, std::u16string_view label)
      : TagName(tagName), DeadBand(deadBand), Label(label) {}
  virtual ~CTrendMarkedTag() = default;

  std::u16string TagName;
  double DeadBand = 0;
  std::u16string Label;
};

// A value as "%f" writes it (six decimals), and the value that text of a sample reads back
// as (worked out without the text).
std::u16string FixedSixText(double value);
double FixedSixValue(float value);

// The expansion of a text with "{expression}" fields, cut at 255 characters; empty when it
// does not expand, with a log line naming `what` when its fields compile (the trend task says
// fields that do not compile with the worksheet's line).
std::u16string ExpandTrendText(std::u16string_view expression, std::u16string_view what);

}  // namespace zorvik
