// Driver values: copies between the two record forms, conversions to the type a driver asks
// for, and a tag's value scaled for writing.
#include <algorithm>
#include <cstring>

#include "drivers/drv_dll.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kFormattedChars = 80;     // FormatDouble's usable room
constexpr int kTagTextChars = 1025;     // a String tag read for a driver

// The held text of a type 3 value: the first 81 characters, always terminated.
void SetHeldText(DrvValueData& data, std::u16string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), kDrvStringChars);
  std::copy_n(text.data(), n, data.text);
  std::fill(data.text + n, data.text + std::size(data.text), u'\0');
}

std::u16string_view HeldText(const DrvValueData& data) {
  // The search stops after 81 characters, so a text without a terminator is not read past its
  // field.
  const char16_t* end = std::find(data.text, data.text + kDrvStringChars, u'\0');
  return {data.text, static_cast<std::size_t>(end - data.text)};
}

std::u16string_view PointedText(const DrvValueData& data) {
  return data.longText ? std::u16string_view(data.longText) : std::u16string_view();
}

// The text of a String value, held or pointed.
std::u16string_view StringText(std::int32_t type, const DrvValueData& data) {
  return type == kDrvTypeLongString ? PointedText(data) : HeldText(data);
}

TagAddressKey FieldOf(TagAddressKey tag, std::uint16_t field) {
  tag.field = static_cast<std::uint16_t>((tag.field & ~kFieldMask) | field);
  return tag;
}

DrvFileTime ToDrvFileTime(FileTime time) { return {time.LowDateTime(), time.HighDateTime()}; }

}  // namespace

// A negative length means the whole text is measured. The copy ends at the first terminator and
// the rest, up to index length, is filled with zeros: length 5 with "ab" gives two letters and
// four zeros. A null text gives an empty copy; null comes back only when AllocateBuffer gives no
// memory. The host keeps the pointer in m_longStrings, so callers must not free it.
char16_t* CDrvDLL::DuplicateText(const char16_t* text, std::int32_t length) {
  if (length < 0) length = text ? static_cast<std::int32_t>(WideLength(text)) : 0;
  auto* copy = static_cast<char16_t*>(AllocateBuffer((static_cast<std::size_t>(length) + 2) * sizeof(char16_t)));
  if (!copy) return nullptr;
  m_longStrings.push_back(copy);
  std::int32_t n = 0;
  if (text)
    while (n < length && text[n] != u'\0') {
      copy[n] = text[n];
      ++n;
    }
  std::fill(copy + n, copy + length + 1, u'\0');
  return copy;
}

void CDrvDLL::SetStringValueData(std::int32_t& type, DrvValueData& data, std::u16string_view text) {
  const IDrvHostTask* task = Task();
  // 81 characters would still fit the held form but already count as long; 80 do not. Without a
  // task, or where long strings are off, the text is held and cut to 81.
  if (text.size() >= static_cast<std::size_t>(kDrvStringChars) && task && task->AllowLongStrings()) {
    data.longText = DuplicateText(text.data(), static_cast<std::int32_t>(text.size()));
    type = data.longText ? kDrvTypeLongString : kDrvTypeNone;
    return;
  }
  type = kDrvTypeString;
  SetHeldText(data, text);
}

void CDrvDLL::SetStringValue(LegacyDrvValue& value, std::u16string_view text) {
  SetStringValueData(value.type, value.value, text);
}

void CDrvDLL::SetStringValue(CDrvValue& value, std::u16string_view text) {
  SetStringValueData(value.type, value.value, text);
}

void CDrvDLL::CopyValueData(std::int32_t sourceType, const DrvValueData& source, std::int32_t& targetType,
                            DrvValueData& target) {
  // Only a first answer: for a long text SetStringValueData below may turn it into String or, when
  // the copy fails, None.
  targetType = sourceType;
  switch (sourceType) {
    case kDrvTypeBoolean:
    case kDrvTypeInteger:
      target.integer = source.integer;
      break;
    case kDrvTypeReal:
      target.real = source.real;
      break;
    case kDrvTypeString:
      SetHeldText(target, HeldText(source));
      break;
    case kDrvTypeLongString:
      // The target gets a copy of its own; it stays long only where long strings are allowed.
      SetStringValueData(targetType, target, PointedText(source));
      break;
    default:
      break;
  }
}

void CDrvDLL::CopyDrvValueData(const LegacyDrvValue& source, LegacyDrvValue& target) {
  CopyValueData(source.type, source.value, target.type, target.value);
}
void CDrvDLL::CopyDrvValueData(const CDrvValue& source, LegacyDrvValue& target) {
  CopyValueData(source.type, source.value, target.type, target.value);
}
void CDrvDLL::CopyDrvValueData(const LegacyDrvValue& source, CDrvValue& target) {
  CopyValueData(source.type, source.value, target.type, target.value);
}
void CDrvDLL::CopyDrvValueData(const CDrvValue& source, CDrvValue& target) {
  CopyValueData(source.type, source.value, target.type, target.value);
}

// Only this copy takes over quality and time stamp; the CopyDrvValueData forms leave those of the
// target as they were.
void CDrvDLL::CopyDrvValue(const CDrvValue& source, CDrvValue& target) {
  target.quality = source.quality;
  target.timeStamp = source.timeStamp;
  CopyDrvValueData(source, target);
}

// The buffer must have room for 81 characters, the 80 usable ones and the terminator.
void CDrvDLL::FormatDouble(char16_t* buffer, double d) {
  std::u16string text = FormatWide(u"%0.20f", d);
  if (text.size() > static_cast<std::size_t>(kFormattedChars)) {
    // Cut to 80 characters the fixed form would name another number: take the shortest
    // exponent form that reads back as the same number.
    for (int digits = 1; digits <= 17; ++digits) {
      // Adds a digit per turn: -1.25e100 fails to read back with one and two digits and stops at
      // three, as -1.25e+100. Seventeen digits are enough to tell any two doubles apart.
      text = FormatWide(u"%.*e", digits - 1, d);
      if (WideToDouble(text) == d) break;
    }
  } else {
    while (text.size() > 1 && text.back() == u'0') text.pop_back();
    if (text.size() > 1 && text.back() == u'.') text.pop_back();
  }
  text.resize(std::min<std::size_t>(text.size(), kFormattedChars));
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
}

// Converts in place. The new type is stored at the end, so a case that returns early keeps the
// type it has chosen: a long text asked for as String stays long.
void CDrvDLL::ConvertDrvValue(std::int32_t type, CDrvValue& value) {
  if (type == kDrvTypeNone || value.type == kDrvTypeNone) return;
  const std::int32_t from = value.type;
  const bool fromString = from == kDrvTypeString || from == kDrvTypeLongString;
  // The text form of a number, as a String target receives it.
  auto textForm = [&]() -> std::u16string {
    if (from == kDrvTypeBoolean || from == kDrvTypeInteger) return FormatWide(u"%ld", value.value.integer);
    if (from == kDrvTypeReal) {
      char16_t buffer[kFormattedChars + 1];
      FormatDouble(buffer, value.value.real);
      return buffer;
    }
    return std::u16string(StringText(from, value.value));
  };
  switch (type) {
    // A text is read as a whole number first, so "0.5" gives 0 and false, while the Real 0.5 is
    // not zero and gives true.
    case kDrvTypeBoolean:
      if (from == kDrvTypeInteger)
        value.value.integer = value.value.integer != 0;
      else if (from == kDrvTypeReal)
        value.value.integer = value.value.real != 0.0;
      else if (fromString)
        value.value.integer = WideAtol(StringText(from, value.value)) != 0;
      break;
    // A Real goes through its text with six decimals, which drops the fraction of 1.5 and -1.5 to
    // give 1 and -1, but rounds first: 0.9999999 becomes 1.000000 and gives 1. A Boolean needs no
    // work, as both types use the integer field.
    case kDrvTypeInteger:
      if (from == kDrvTypeReal)
        value.value.integer = WideAtol(FormatWide(u"%f", value.value.real));
      else if (fromString)
        value.value.integer = WideAtol(StringText(from, value.value));
      break;
    case kDrvTypeReal:
      if (from == kDrvTypeBoolean || from == kDrvTypeInteger)
        value.value.real = static_cast<double>(value.value.integer);
      else if (fromString)
        value.value.real = WideToDouble(StringText(from, value.value));
      break;
    case kDrvTypeString:
      if (from == kDrvTypeLongString) return;  // stays long, with its pointer
      if (from != kDrvTypeString) SetHeldText(value.value, textForm());
      break;
    case kDrvTypeLongString: {
      // A long value points to a host-owned text: the first 81 characters of the text form.
      const std::u16string text = textForm();
      value.value.longText =
          DuplicateText(text.c_str(), std::min<std::int32_t>(static_cast<std::int32_t>(text.size()), kDrvStringChars));
      if (!value.value.longText) {
        value.type = kDrvTypeNone;
        return;
      }
      break;
    }
    default:
      break;
  }
  value.type = type;
}

bool CDrvDLL::TagToDrvValue(const DrvWriteScaling& scaling, const TagAddressKey& tag, CDrvValue& value,
                            const CDrvValue* carried, const FileTime* timeStamp) {
  // The value is reset first, so when there is no tag or no type the caller finds Integer 0 in it,
  // whatever was passed in.
  value.type = kDrvTypeInteger;
  value.value.integer = 0;
  const bool fromRecord = carried && timeStamp;
  std::int32_t t = 0;
  if (fromRecord) {
    t = carried->type;
    value.quality = carried->quality;
    value.timeStamp = ToDrvFileTime(*timeStamp);
  } else {
    if (tag.tag == 0) return false;
    t = CVTypeVar(tag);
  }
  if (t == kDrvTypeNone) return false;

  double d = 0;
  if (fromRecord) {
    if (t == kDrvTypeBoolean || t == kDrvTypeInteger) {
      d = carried->value.integer;
    } else if (t == kDrvTypeReal) {
      d = carried->value.real;
    } else if (t == kDrvTypeString || t == kDrvTypeLongString) {
      const std::u16string text(StringText(t, carried->value));
      SetStringValue(value, text);
      d = WideToDouble(text);
      // From here on a long text is treated as String, so that the scaling below writes its result
      // as text.
      t = kDrvTypeString;
    }
    if (t != kDrvTypeString) {
      value.type = kDrvTypeReal;
      value.value.real = d;
    }
  } else if (t >= kDrvTypeBoolean && t <= kDrvTypeString) {
    std::uint16_t quality = 0;
    FileTime utc;
    if (t == kDrvTypeString) {
      char16_t text[kTagTextChars + 1] = {};
      CVReadStringExt(tag, text, kTagTextChars + 1, quality, utc);
      SetStringValue(value, text);
      // The text is read a second time as a number for the scaling; quality and time come from the
      // first read.
      std::uint16_t numberQuality = 0;
      FileTime numberTime;
      CVReadDoubleExt(tag, d, numberQuality, numberTime);
    } else {
      CVReadDoubleExt(tag, d, quality, utc);
      value.type = kDrvTypeReal;
      value.value.real = d;
    }
    FileTime local;
    // A tag's time is UTC and is turned into local time, whereas a carried record's time is passed
    // on as given.
    FileTimeToLocalFileTime(utc, local);
    value.quality = quality;
    value.timeStamp = ToDrvFileTime(local);
  }

  if (scaling.rangeScaling) {
    double rawLow = scaling.scale1;
    double rawHigh = scaling.scale2;
    if (rawLow == 0 && rawHigh == 0) {
      rawLow = scaling.defaultRawLow;
      rawHigh = scaling.defaultRawHigh;
    }
    // A span of zero on either side has no meaningful scaling, and the engineering one is a
    // divisor, so the value goes out unscaled.
    if (rawHigh - rawLow == 0) return true;
    double engLow = 0;
    double engHigh = 0;
    CVReadDouble(FieldOf(tag, kFieldRangeLow), engLow);
    CVReadDouble(FieldOf(tag, kFieldRangeHigh), engHigh);
    if (engHigh - engLow == 0) return true;
    // With an engineering range of 0 to 100 and raw limits 1000 to 2000, 50 becomes 50 * 1000 /
    // 100 + 1000 = 1500.
    d = (d - engLow) * (rawHigh - rawLow) / (engHigh - engLow) + rawLow;
  } else {
    if (scaling.scale1 == 0 && scaling.scale2 == 0) return true;
    // The second factor is taken off before multiplying: 5 with factors 10 and 2 gives (5 - 2) *
    // 10 = 30. A first factor of 0 means no multiplication, so 0 and 2 give 3.
    d -= scaling.scale2;
    if (scaling.scale1 != 0) d *= scaling.scale1;
  }
  if (t == kDrvTypeString) {
    // Set again because the unscaled text may have been stored as a long string; the scaled number
    // is held, with six decimals, so 12.5 times 2 reads 25.000000.
    value.type = kDrvTypeString;
    SetHeldText(value.value, FormatWide(u"%f", d));
  } else {
    value.type = kDrvTypeReal;
    value.value.real = d;
  }
  return true;
}

}  // namespace zorvik
