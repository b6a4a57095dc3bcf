/*
 * Converts values between driver records and tags in both directions. A read yields a number, a
 * text or nothing; a write fills in the type and value of a driver record. Both directions share
 * RangeSpans for the range mode and FixedText for scaled texts, and fall back to the unscaled
 * value when a span is 0.
 */
#include "drivers/legacy/legacy_scaling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/wide_text.h"

namespace zorvik {
namespace {

// The length is bounded by kDrvStringChars, so a text that fills the array without a null is read
// no further.
std::u16string ValueText(const DrvValueData& data) {
  std::size_t length = 0;
  while (length < kDrvStringChars && data.text[length] != u'\0') ++length;
  return std::u16string(data.text, length);
}

void SetText(CDrvValue& value, std::u16string_view text) {
  value.type = kDrvTypeString;
  // Clearing the whole array ends a shorter text with a null and leaves nothing of an earlier
  // value. Longer texts are cut at kDrvStringChars.
  std::memset(value.value.text, 0, sizeof value.value.text);
  const std::size_t length = std::min<std::size_t>(text.size(), kDrvStringChars);
  std::copy_n(text.data(), length, value.value.text);
}

// The range of a range-scaled value: A .. B (the defaults for 0 .. 0) onto the tag's range;
// false when either span is 0.
bool RangeSpans(const LegacyScaling& scaling, const TagRangeReader& range, double& a, double& d, TagRange& tag,
                double& t) {
  a = scaling.numberA;
  double b = scaling.numberB;
  if (a == 0 && b == 0) {
    a = scaling.defaultMinimum;
    b = scaling.defaultMaximum;
  }
  d = b - a;
  // Tested before the reader is called, so an empty driver range costs no tag access. A negative
  // span passes and maps the range reversed.
  if (d == 0) return false;
  tag = range();
  t = tag.maximum - tag.minimum;
  return t != 0;
}

}  // namespace

std::u16string FixedText(double number) { return FormatWide(u"%f", number); }

LegacyTagValue ScaleReadValue(const CDrvValue& value, const LegacyScaling& scaling, const TagRangeReader& range) {
  LegacyTagValue result;
  double v = 0;
  switch (value.type) {
    case kDrvTypeBoolean:
      result.kind = LegacyTagValue::kNumber;
      result.number = value.value.integer != 0 ? 1 : 0;
      return result;
    case kDrvTypeLongString:
      result.kind = LegacyTagValue::kText;
      // A null pointer still gives kText, with an empty text.
      if (value.value.longText != nullptr) result.text = value.value.longText;
      return result;
    case kDrvTypeInteger:
      v = value.value.integer;
      break;
    case kDrvTypeReal:
      v = value.value.real;
      break;
    case kDrvTypeString:
      result.text = ValueText(value.value);
      v = WideToDouble(result.text);
      break;
    default:
      return result;
  }
  const bool text = value.type == kDrvTypeString;
  result.kind = text ? LegacyTagValue::kText : LegacyTagValue::kNumber;
  result.number = v;
  if (scaling.mode == 0) {
    if (scaling.numberA == 0 && scaling.numberB == 0) return result;
    // With A 2 and B 10, 7 gives 13.5 and becomes the text "13.500000", while 8 gives 14 and stays
    // a number.
    const double scaled = (scaling.numberA != 0 ? v / scaling.numberA : v) + scaling.numberB;
    if (text || scaled != std::trunc(scaled)) {
      result.kind = LegacyTagValue::kText;
      result.text = FixedText(scaled);
    }
    result.number = scaled;
    return result;
  }
  double a = 0, d = 0, t = 0;
  TagRange tag;
  if (!RangeSpans(scaling, range, a, d, tag, t)) return result;
  // With 0 .. 4000 onto 0 .. 100, 2000 gives 2000 * 100 / 4000 + 0 = 50. Unlike factor scaling, a
  // fraction here stays a number.
  result.number = ((v - a) * t) / d + tag.minimum;
  if (text) result.text = FixedText(result.number);
  return result;
}

bool ScaleWriteValue(std::int32_t type, double number, std::u16string_view text, const LegacyScaling& scaling,
                     const TagRangeReader& range, CDrvValue& value) {
  // Relies on the four writable types being consecutive. On false the record is untouched.
  if (type < kDrvTypeBoolean || type > kDrvTypeString) return false;
  double v = type == kDrvTypeString ? WideToDouble(text) : number;
  bool scaled = false;
  if (scaling.mode == 0) {
    // Numbers can always take the formula, since A 0 and B 0 change nothing. A text takes it only
    // with a factor set, or "hello" would be replaced by a number's text.
    scaled = type != kDrvTypeString || scaling.numberA != 0 || scaling.numberB != 0;
    if (scaled) v = (v - scaling.numberB) * (scaling.numberA != 0 ? scaling.numberA : 1);
  } else {
    double a = 0, d = 0, t = 0;
    TagRange tag;
    scaled = RangeSpans(scaling, range, a, d, tag, t);
    if (scaled) v = ((v - tag.minimum) * d) / t + a;
  }
  value.type = type;
  switch (type) {
    case kDrvTypeBoolean:
      // Any nonzero result counts as on, without truncation: 0.4 gives 1.
      value.value.integer = v != 0 ? 1 : 0;
      break;
    case kDrvTypeInteger:
      // Casting NaN or a number outside the 32-bit range would be undefined, so NaN becomes 0 and
      // 1e12 becomes 2147483647.
      value.value.integer =
          std::isnan(v) ? 0 : static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
      break;
    case kDrvTypeReal:
      value.value.real = v;
      break;
    default: {
      const std::u16string scaledText = scaled ? FixedText(v) : std::u16string(text);
      SetText(value, scaledText);
      break;
    }
  }
  return true;
}

}  // namespace zorvik
