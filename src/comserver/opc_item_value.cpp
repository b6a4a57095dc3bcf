/*
 * Turns tag records into VARIANTs for clients and client VARIANTs into tag writes. A read takes
 * one record, builds the canonical value either directly from the number or through a text,
 * converts that to the requested type and hands ownership to the caller. A write first tests the
 * value against the item's canonical type, then converts the original again to the type the tag
 * has now and passes it on under the server task's id. Temporary VARIANTs sit in a scope guard, so
 * each early return frees its string.
 */
#include "comserver/opc_item_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "comserver/opc_item_object.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_task.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_database.h"
#include "platform/win/locale_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A read buffer has one more element than this, for the terminator.
constexpr std::size_t kMaxReadText = 1024;
constexpr std::size_t kMaxWriteText = 1023;
constexpr int kTagNameSize = 256;

// Decides whether a real loses its fraction before any conversion. VariantChangeType alone would
// round, so 2.9 asked for as VT_I4 would give 3; cut first, it gives 2, and -2.9 gives -2. VT_BOOL
// belongs here too: 0.5 becomes 0 and reads as false.
bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_BOOL:
    case VT_I2:
    case VT_I4:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool Tracing() { return CVGetLogDebug(COPCServerTask::kTraceCategory) != 0; }

std::u16string TagName(const TagAddressKey& key) {
  char16_t name[kTagNameSize] = {};
  DBGetVarName(key, name, kTagNameSize);
  return name;
}

std::u16string TagText(const TagAddressKey& key) {
  char16_t text[kMaxReadText + 1] = {};
  CVReadString(key, text, static_cast<int>(kMaxReadText + 1));
  return text;
}

// The value as text, as a client of the device's regional settings reads it.
std::u16string ValueText(const TagRecord& record, VARTYPE requested) {
  // Only reals get the regional separator. A string tag that holds "1.5" keeps its point, and text
  // is cut to 1024 characters here.
  if (record.Type() != TagType::Real) {
    std::u16string text = record.Type() == TagType::String ? record.text : NumberToTagText(record.number);
    if (text.size() > kMaxReadText) text.resize(kMaxReadText);
    return text;
  }
  std::u16string text = NumberToTagText(IsIntegerType(requested) ? std::trunc(record.number) : record.number);
  const std::u16string separator = UserDecimalSeparator();
  for (char16_t& ch : text) {
    // With a comma as separator 2.5 becomes "2,5". Only the separator's first character is used,
    // so the text keeps its length; the separator must not be empty.
    if (ch == u'.') ch = separator.front();
  }
  return text;
}

// A number reads back from its tag text as what its 15 significant digits say: the regional
// separator goes into the text and comes out again, so the text itself is not needed. Whole
// texts read as integers, as the text conversion reads them (so -0 reads as 0).
std::optional<double> NumberThroughText(double number) {
  if (!std::isfinite(number)) return std::nullopt;  // "inf" and "nan" are no numbers to the conversion
  char buffer[64];
  // Fifteen digits drop binary noise: 0.1 + 0.2, stored as 0.30000000000000004, becomes "0.3" and
  // reads back as 0.3. The longest result, with sign, point and a three-digit exponent, is far
  // shorter than the buffer.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 15);
  if (error != std::errc()) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // Text without a point or exponent has at most 15 digits, because 1e15 is already written as
  // "1e+15". It therefore fits in 64 bits.
  if (text.find_first_of(".e") == std::string_view::npos) {
    std::int64_t whole = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), whole).ec != std::errc()) return std::nullopt;
    return static_cast<double>(whole);
  }
  double read = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), read).ec != std::errc()) return std::nullopt;
  return read;
}

// The canonical value of a Real or Integer tag without its text; false where only the text
// conversion gives the right result (or error).
bool CanonicalNumber(const TagRecord& record, VARTYPE canonical, VARTYPE requested, VARIANT& out) {
  // The tag's current type and the item's canonical type must agree. If they differ, the caller
  // takes the text path.
  if (record.Type() == TagType::Real && canonical == VT_R8) {
    const auto read = NumberThroughText(IsIntegerType(requested) ? std::trunc(record.number) : record.number);
    if (!read) return false;
    out.vt = VT_R8;
    out.dblVal = *read;
    return true;
  }
  // The comparison with the truncated value also turns away NaN, and the limits guard the cast:
  // 2147483648 does not pass and goes through the text instead.
  if (record.Type() == TagType::Integer && canonical == VT_I4 && record.number == std::trunc(record.number) &&
      record.number >= std::numeric_limits<std::int32_t>::min() &&
      record.number <= std::numeric_limits<std::int32_t>::max()) {
    out.vt = VT_I4;
    out.lVal = static_cast<std::int32_t>(record.number);
    return true;
  }
  return false;
}

// Clears the VARIANT when leaving scope.
struct ScopedVariant {
  ScopedVariant() { VariantInit(&value); }
  ~ScopedVariant() { VariantClear(&value); }
  // A copy would hold the same BSTR, and both destructors would free it.
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT value;
};

}  // namespace

VARTYPE CanonicalTypeOfTag(int tagType) {
  switch (tagType) {
    case static_cast<int>(TagType::Boolean):
      return VT_BOOL;
    case static_cast<int>(TagType::Integer):
      return VT_I4;
    case static_cast<int>(TagType::Real):
      return VT_R8;
    default:
      return VT_BSTR;
  }
}

// Finds out by a trial conversion. Zero lies within the range of every numeric type, so a refusal
// comes from the type and not from the value.
bool AcceptsRequestedType(VARTYPE requested) {
  if (requested == VT_I4) return true;
  VARIANT zero;
  VariantInit(&zero);
  zero.vt = VT_I4;
  zero.lVal = 0;
  ScopedVariant converted;
  return Succeeded(VariantChangeType(&converted.value, &zero, 0, requested));
}

HRESULT ReadItemValue(const COPCItemObject& item, bool groupActive, OPCDATASOURCE source, VARIANT* value,
                      std::uint16_t* quality, FileTime* timeStamp) {
  // One reading gives value, quality and time stamp of the same write.
  TagRecord record;
  if (CVFindVar(item.m_tag, nullptr, &record, 1) == 0) return OPC_E_INVALIDHANDLE;
  std::uint16_t readQuality = record.quality;
  // Only the reported quality changes; the value and time stamp are still delivered. A device read
  // keeps the record's own quality even for an inactive item.
  if ((!item.m_active || !groupActive) && source != OPC_DS_DEVICE) readQuality = OPC_QUALITY_OUT_OF_SERVICE;
  if (timeStamp != nullptr) *timeStamp = record.timeStamp;
  HRESULT result = kSOk;
  if (value != nullptr) {
    // The value goes through its text, as a client of the regional settings reads it; numbers
    // take the short way to the same result.
    ScopedVariant converted;
    if (!CanonicalNumber(record, item.m_canonicalType, item.m_requestedType, converted.value)) {
      converted.value.vt = VT_BSTR;
      converted.value.bstrVal = SysAllocString(ValueText(record, item.m_requestedType));
      result = VariantChangeType(&converted.value, &converted.value, 0, item.m_canonicalType);
    }
    // VT_EMPTY means that the client takes the canonical type as it is. Otherwise the second step
    // starts from the canonical value, not from the text, so text that does not fit the canonical
    // type has already failed.
    if (Succeeded(result) && item.m_requestedType != VT_EMPTY)
      result = VariantChangeType(&converted.value, &converted.value, 0, item.m_requestedType);
    if (Failed(result)) readQuality = OPC_QUALITY_BAD;
    // The caller's VARIANT must be initialised beforehand, since its old content is released here.
    VariantClear(value);
    *value = converted.value;
    // The plain copy above moved ownership of any string to the caller. Without this reset the
    // guard would free that string on leaving.
    VariantInit(&converted.value);
  }
  if (quality != nullptr) *quality = readQuality;
  return result;
}

HRESULT WriteItemValue(const COPCItemObject& item, const VARIANT* value) {
  if (value == nullptr || value->vt == VT_EMPTY) return OPC_E_BADTYPE;
  ScopedVariant canonical;
  // This result serves only as a test and is never written. A value must pass it and also convert
  // to the tag's current type below.
  if (const HRESULT changed = VariantChangeType(&canonical.value, value, 0, item.m_canonicalType); Failed(changed))
    return changed;
  const int tagType = CVTypeVar(item.m_tag);
  if (item.m_canonicalType != VT_I4 && item.m_canonicalType != VT_R8 && item.m_canonicalType != VT_BSTR &&
      item.m_canonicalType != VT_BOOL) {
    if (Tracing())
      CVTrace(FormatWide(u"Error trying writing type %d in tag %s", item.m_canonicalType, TagName(item.m_tag)));
    return OPC_E_BADTYPE;
  }
  const int writer = OpcServer().taskId.load();
  ScopedVariant typed;
  HRESULT result = kSOk;
  switch (tagType) {
    case static_cast<int>(TagType::Boolean):
      result = VariantChangeType(&typed.value, value, 0, VT_BOOL);
      // VARIANT_TRUE is -1, so the flag is normalised to 1 before it reaches the tag.
      if (Succeeded(result)) CVWriteBool(item.m_tag, typed.value.boolVal != kVariantFalse ? 1 : 0, writer);
      break;
    case static_cast<int>(TagType::Integer):
      result = VariantChangeType(&typed.value, value, 0, VT_I4);
      if (Succeeded(result)) CVWriteInt(item.m_tag, typed.value.lVal, writer);
      break;
    case static_cast<int>(TagType::Real):
      result = VariantChangeType(&typed.value, value, 0, VT_R8);
      if (Succeeded(result)) CVWriteDouble(item.m_tag, typed.value.dblVal, writer);
      break;
    case static_cast<int>(TagType::String):
      result = VariantChangeType(&typed.value, value, 0, VT_BSTR);
      if (Succeeded(result)) CVWriteString(item.m_tag, BstrView(typed.value.bstrVal).substr(0, kMaxWriteText), writer);
      break;
    default:
      if (Tracing()) CVTrace(FormatWide(u"Error trying writing type %d in tag %s", value->vt, TagName(item.m_tag)));
      break;
  }
  if (Tracing())
    CVTrace(FormatWide(u"OPCServer: %s = %s received from OPC Client", TagName(item.m_tag), TagText(item.m_tag)));
  return result;
}

}  // namespace zorvik
