// How the legacy driver task scales values between tags and its driver, by a row's numbers A
// and B and its sheet's scaling mode and default range. Mode 0 divides and adds on a read
// ((v / A) + B, A 0 meaning 1) and undoes it on a write; any other mode maps the range A .. B
// (the sheet's defaults when both are 0) onto the tag's own range minimum .. maximum.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "drivers/drv_interface.h"

namespace zorvik {

struct LegacyScaling {
  std::int32_t mode = 0;
  double defaultMinimum = 0;
  double defaultMaximum = 0;
  double numberA = 0;
  double numberB = 0;
};

// A tag's range (its fields 11 and 12).
struct TagRange {
  double minimum = 0;
  double maximum = 0;
};
using TagRangeReader = std::function<TagRange()>;

// What a read writes into a tag: nothing, a number or a text.
struct LegacyTagValue {
  enum Kind { kNone, kNumber, kText } kind = kNone;
  double number = 0;
  std::u16string text;
};

// A driver value on its way into a tag. Types 1 and 2 are scaled numbers (a factor-scaled one
// with a fraction becomes its "%f" text), a text (3) is scaled as its number into a "%f" text
// when scaling applies, a Boolean (0) is 0 or 1 and a long text (4) its text, both unscaled;
// no value (-1) or any other type writes nothing. The range is read only when it is needed.
LegacyTagValue ScaleReadValue(const CDrvValue& value, const LegacyScaling& scaling, const TagRangeReader& range);

// A tag's value on its way to a driver item of `type`: the number (truncated to an integer
// for types 1 and 0, and 0 or 1 for a Boolean) or, for a text item, the text, replaced by the
// scaled number's "%f" text when scaling applies. False for a type outside 0 to 3.
bool ScaleWriteValue(std::int32_t type, double number, std::u16string_view text, const LegacyScaling& scaling,
                     const TagRangeReader& range, CDrvValue& value);

// The "%f" text of a number.
std::u16string FixedText(double number);

}  // namespace zorvik
