/*
 * Converts between OPC UA values and COM VARIANTs, and renders values, status codes and bytes as
 * text. Towards COM, ToUaDataValue calls ToVariant, which picks the array or the scalar path;
 * nested Variants and DataValues lead back into ToVariant. Towards UA, FromVariant settles the
 * type and shape first and then converts element by element through ElementFromVariant. Failures
 * come back as status codes, and a VARIANT that receives a result belongs to the caller, who must
 * clear it.
 */
#include "opc/ua/ua_values.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/safe_array.h"
#include "platform/opcua/ua_node_id_text.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// These are numeric ids of data type nodes in namespace 0; BuiltinTypeOfDataType maps them to the
// built-in type that carries their values.
constexpr std::uint32_t kBaseDataType = 24;
constexpr std::uint32_t kEnumerationType = 29;
constexpr std::uint32_t kDurationType = 290;
constexpr std::uint32_t kUtcTimeType = 294;
constexpr std::uint32_t kLocaleIdType = 295;
constexpr std::uint32_t kIntegerIdType = 288;
constexpr std::uint32_t kCounterType = 289;
// The negative value ranks are the ones FromVariant accepts a scalar for; 0 and the positive ranks
// demand an array there.
constexpr std::int32_t kValueRankScalar = -1;
constexpr std::int32_t kValueRankAny = -2;
constexpr std::int32_t kValueRankScalarOrOneDimension = -3;

// The element type of the VARIANT a built-in type becomes; VT_EMPTY for one that has none.
VARTYPE VarTypeOf(BuiltinType type) {
  switch (type) {
    case BuiltinType::Boolean: return VT_BOOL;
    case BuiltinType::SByte: return VT_I1;
    case BuiltinType::Byte: return VT_UI1;
    case BuiltinType::Int16: return VT_I2;
    case BuiltinType::UInt16: return VT_UI2;
    case BuiltinType::Int32: return VT_I4;
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode: return VT_UI4;
    case BuiltinType::Int64: return VT_I8;
    case BuiltinType::UInt64: return VT_UI8;
    case BuiltinType::Float: return VT_R4;
    case BuiltinType::Double: return VT_R8;
    case BuiltinType::DateTime: return VT_DATE;
    case BuiltinType::String:
    case BuiltinType::XmlElement:
    case BuiltinType::Guid:
    case BuiltinType::NodeId:
    case BuiltinType::ExpandedNodeId:
    case BuiltinType::QualifiedName:
    case BuiltinType::LocalizedText: return VT_BSTR;
    case BuiltinType::ByteString:
    case BuiltinType::Variant:
    case BuiltinType::DataValue: return VT_VARIANT;
    default: return VT_EMPTY;
  }
}

// The built-in type a VARIANT element type stands for.
std::optional<BuiltinType> BuiltinTypeOf(VARTYPE vt) {
  switch (vt) {
    case VT_BOOL: return BuiltinType::Boolean;
    case VT_I1: return BuiltinType::SByte;
    case VT_UI1: return BuiltinType::Byte;
    case VT_I2: return BuiltinType::Int16;
    case VT_UI2: return BuiltinType::UInt16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return BuiltinType::Int32;
    case VT_UI4:
    case VT_UINT: return BuiltinType::UInt32;
    case VT_I8: return BuiltinType::Int64;
    case VT_UI8: return BuiltinType::UInt64;
    case VT_R4: return BuiltinType::Float;
    case VT_R8: return BuiltinType::Double;
    case VT_DATE: return BuiltinType::DateTime;
    case VT_BSTR: return BuiltinType::String;
    default: return std::nullopt;
  }
}

BSTR TextBstr(std::string_view utf8) { return SysAllocString(Utf8ToUtf16(utf8)); }

// UA times and FILETIMEs both count 100 ns ticks from 1601, so the number passes over unchanged.
// Zero, negative and unconvertible times all become DATE 0.
DATE DateOf(DateTime time) {
  SystemTime fields;
  DATE date = 0;
  if (time <= 0 || !FileTimeToSystemTime(FileTime{static_cast<std::uint64_t>(time)}, fields) ||
      !SystemTimeToVariantTime(&fields, &date)) {
    return 0;
  }
  return date;
}

// The way back from DateOf, but a date that cannot be expressed gives nullopt here, so that a
// write fails instead of sending a wrong time.
std::optional<DateTime> DateTimeOf(DATE date) {
  SystemTime fields;
  FileTime time;
  if (!VariantTimeToSystemTime(date, &fields) || !SystemTimeToFileTime(fields, time)) return std::nullopt;
  return static_cast<DateTime>(time.ticks);
}

// Declared ahead because arrays convert their elements through it, while it can reach arrays again
// through a nested Variant.
StatusCode ElementToVariant(BuiltinType type, const VariantElement& element, VARIANT& out);

// A UA array as a SAFEARRAY of `vt` with the Variant's dimensions, the last index running fastest.
StatusCode ArrayToVariant(const Variant& value, VARIANT& out) {
  const VARTYPE vt = VarTypeOf(value.type);
  if (vt == VT_EMPTY) return kBadNotSupported;
  std::vector<std::int32_t> dimensions = value.dimensions;
  // A Variant without dimensions is a plain list, so its length becomes the only dimension.
  if (dimensions.empty()) dimensions.push_back(static_cast<std::int32_t>(value.elements.size()));
  std::vector<SAFEARRAYBOUND> bounds;
  for (std::int32_t dimension : dimensions) {
    if (dimension < 0) return kBadTypeMismatch;
    bounds.push_back(SAFEARRAYBOUND{static_cast<std::uint32_t>(dimension), 0});
  }
  SAFEARRAY* array = SafeArrayCreate(vt, static_cast<std::uint32_t>(bounds.size()), bounds.data());
  if (array == nullptr) return kBadOutOfMemory;
  std::vector<std::int32_t> indices(dimensions.size(), 0);
  for (const VariantElement& element : value.elements) {
    VARIANT item;
    StatusCode status = ElementToVariant(value.type, element, item);
    if (status == kGood) {
      // SafeArrayPutElement wants the address of the data, except for strings, where it takes the
      // BSTR itself. The members of the VARIANT's union share one address, so llVal serves for
      // every remaining type.
      const void* data = vt == VT_VARIANT ? static_cast<const void*>(&item)
                         : vt == VT_BSTR  ? static_cast<const void*>(item.bstrVal)
                                          : static_cast<const void*>(&item.llVal);
      if (SafeArrayPutElement(array, indices.data(), data) != kSOk) status = kBadOutOfMemory;
    }
    // The array holds its own copy of a string or VARIANT, so the item is released whether or not
    // it was stored.
    VariantClear(&item);
    if (status != kGood) {
      SafeArrayDestroy(array);
      return status;
    }
    // Steps the indices like an odometer: with dimensions {2, 3} they run (0,0), (0,1), (0,2), and
    // then the last index returns to 0 and carries, giving (1,0).
    for (std::size_t d = indices.size(); d-- > 0;) {
      if (++indices[d] < dimensions[d]) break;
      indices[d] = 0;
    }
  }
  out.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out.parray = array;
  return kGood;
}

// A ByteString becomes a one-dimensional VT_UI1 array from index 0. A null ByteString becomes an
// empty array, so the two look alike on the COM side.
StatusCode BytesToVariant(const ByteString& bytes, VARIANT& out) {
  const std::string& data = bytes.bytes ? *bytes.bytes : std::string();
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<std::uint32_t>(data.size()));
  if (array == nullptr) return kBadOutOfMemory;
  void* target = nullptr;
  if (!data.empty() && SafeArrayAccessData(array, &target) == kSOk) {
    std::memcpy(target, data.data(), data.size());
    SafeArrayUnaccessData(array);
  }
  out.vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
  out.parray = array;
  return kGood;
}

// Overwrites `out` without releasing it, so it may be uninitialized but must not own anything. The
// element has to hold the alternative that belongs to `type`, otherwise std::get throws. Null
// strings become empty text.
StatusCode ElementToVariant(BuiltinType type, const VariantElement& element, VARIANT& out) {
  VariantInit(&out);
  switch (type) {
    case BuiltinType::Boolean:
      out.vt = VT_BOOL;
      // VARIANT_TRUE is -1, not 1, so the bool cannot simply be assigned.
      out.boolVal = std::get<bool>(element) ? kVariantTrue : kVariantFalse;
      return kGood;
    case BuiltinType::SByte: out.vt = VT_I1; out.cVal = std::get<std::int8_t>(element); return kGood;
    case BuiltinType::Byte: out.vt = VT_UI1; out.bVal = std::get<std::uint8_t>(element); return kGood;
    case BuiltinType::Int16: out.vt = VT_I2; out.iVal = std::get<std::int16_t>(element); return kGood;
    case BuiltinType::UInt16: out.vt = VT_UI2; out.uiVal = std::get<std::uint16_t>(element); return kGood;
    case BuiltinType::Int32: out.vt = VT_I4; out.lVal = std::get<std::int32_t>(element); return kGood;
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode: out.vt = VT_UI4; out.ulVal = std::get<std::uint32_t>(element); return kGood;
    case BuiltinType::Int64: out.vt = VT_I8; out.llVal = std::get<std::int64_t>(element); return kGood;
    case BuiltinType::UInt64: out.vt = VT_UI8; out.ullVal = std::get<std::uint64_t>(element); return kGood;
    case BuiltinType::Float: out.vt = VT_R4; out.fltVal = std::get<float>(element); return kGood;
    case BuiltinType::Double: out.vt = VT_R8; out.dblVal = std::get<double>(element); return kGood;
    case BuiltinType::DateTime: out.vt = VT_DATE; out.date = DateOf(std::get<std::int64_t>(element)); return kGood;
    case BuiltinType::String:
    case BuiltinType::XmlElement:
      out.vt = VT_BSTR;
      out.bstrVal = TextBstr(std::get<UaString>(element).value_or(""));
      return kGood;
    case BuiltinType::Guid: out.vt = VT_BSTR; out.bstrVal = TextBstr(FormatGuid(std::get<Guid>(element))); return kGood;
    case BuiltinType::NodeId:
      out.vt = VT_BSTR;
      out.bstrVal = TextBstr(FormatNodeIdText(std::get<NodeId>(element)));
      return kGood;
    case BuiltinType::ExpandedNodeId:
      out.vt = VT_BSTR;
      out.bstrVal = TextBstr(FormatNodeIdText(std::get<ExpandedNodeId>(element)));
      return kGood;
    case BuiltinType::QualifiedName: {
      const auto& name = std::get<QualifiedName>(element);
      // Namespace 0 is left out: {2, "Motor"} becomes "2:Motor" and {0, "Motor"} just "Motor".
      // ElementFromVariant reads the same form back.
      const std::string prefix = name.namespaceIndex == 0 ? "" : std::to_string(name.namespaceIndex) + ":";
      out.vt = VT_BSTR;
      out.bstrVal = TextBstr(prefix + name.name.value_or(""));
      return kGood;
    }
    case BuiltinType::LocalizedText:
      out.vt = VT_BSTR;
      out.bstrVal = TextBstr(std::get<LocalizedText>(element).text.value_or(""));
      return kGood;
    case BuiltinType::ByteString: return BytesToVariant(std::get<ByteString>(element), out);
    case BuiltinType::Variant: {
      // An empty box is not an error: `out` stays VT_EMPTY, as set at the top.
      const auto& inner = std::get<Boxed<Variant>>(element);
      return inner ? ToVariant(*inner, out) : kGood;
    }
    case BuiltinType::DataValue: {
      // Only the inner value is passed on; its own status and timestamps have no place in a
      // VARIANT.
      const auto& inner = std::get<Boxed<DataValue>>(element);
      return inner && inner->value ? ToVariant(*inner->value, out) : kGood;
    }
    default: return kBadNotSupported;
  }
}

// A VARIANT scalar converted to `vt`: BadOutOfRange for an overflow, else BadTypeMismatch.
StatusCode ChangeType(const VARIANT& value, VARTYPE vt, VARIANT& out) {
  VariantInit(&out);
  const HRESULT result = VariantChangeType(&out, &value, 0, vt);
  if (result == kSOk) return kGood;
  return result == kDispEOverflow ? kBadOutOfRange : kBadTypeMismatch;
}

// Expects a VT_BSTR, which ElementFromVariant ensures by changing the type first.
std::string Utf8Of(const VARIANT& text) { return Utf16ToUtf8(BstrView(text.bstrVal)); }

// Converts one scalar, or one byte array for a ByteString, to exactly the requested type.
// VariantChangeType does the numeric and text conversions; the types that travel as text are then
// parsed from the resulting string. `out` is assigned only on success.
StatusCode ElementFromVariant(const VARIANT& value, BuiltinType type, VariantElement& out) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return kBadTypeMismatch;
  if (type == BuiltinType::ByteString) {
    // Handled before the general array check below, which would otherwise reject the byte array
    // that stands for a single ByteString.
    if (value.vt != (VT_ARRAY | VT_UI1) || SafeArrayGetDim(value.parray) != 1) return kBadTypeMismatch;
    std::int32_t lower = 0;
    std::int32_t upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    std::string bytes;
    // The lower bound comes from the caller's array and need not be 0. An empty array has its
    // upper bound one below the lower, so the loop does not run and the ByteString is empty but
    // not null.
    for (std::int32_t i = lower; i <= upper; ++i) {
      std::uint8_t byte = 0;
      SafeArrayGetElement(value.parray, &i, &byte);
      bytes.push_back(static_cast<char>(byte));
    }
    out = ByteString{std::move(bytes)};
    return kGood;
  }
  if ((value.vt & VT_ARRAY) != 0) return kBadTypeMismatch;
  const VARTYPE vt = VarTypeOf(type);
  // These types have no scalar VARIANT form to convert to.
  if (vt == VT_EMPTY || vt == VT_VARIANT) return kBadTypeMismatch;
  VARIANT changed;
  StatusCode status = ChangeType(value, vt, changed);
  if (status != kGood) return status;
  switch (type) {
    case BuiltinType::Boolean: out = changed.boolVal != 0; break;
    case BuiltinType::SByte: out = changed.cVal; break;
    case BuiltinType::Byte: out = changed.bVal; break;
    case BuiltinType::Int16: out = changed.iVal; break;
    case BuiltinType::UInt16: out = changed.uiVal; break;
    case BuiltinType::Int32: out = changed.lVal; break;
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode: out = changed.ulVal; break;
    case BuiltinType::Int64: out = changed.llVal; break;
    case BuiltinType::UInt64: out = changed.ullVal; break;
    case BuiltinType::Float: out = changed.fltVal; break;
    case BuiltinType::Double: out = changed.dblVal; break;
    case BuiltinType::DateTime: {
      const auto time = DateTimeOf(changed.date);
      if (!time) status = kBadOutOfRange;
      else out = *time;
      break;
    }
    case BuiltinType::String:
    case BuiltinType::XmlElement: out = UaString(Utf8Of(changed)); break;
    case BuiltinType::LocalizedText: out = LocalizedText{std::nullopt, Utf8Of(changed)}; break;
    case BuiltinType::QualifiedName: {
      const std::string text = Utf8Of(changed);
      const std::size_t colon = text.find(':');
      QualifiedName name{0, text};
      // Only digits before the first colon count as a namespace index: "2:Motor" gives {2,
      // "Motor"}, while "a:b" stays whole in namespace 0. Without the test for colon > 0, ":x"
      // would pass as well and hand std::stoul an empty string.
      if (colon != std::string::npos && colon > 0 && text.find_first_not_of("0123456789") == colon) {
        const unsigned long index = std::stoul(text.substr(0, colon));
        if (index <= 0xFFFF) name = QualifiedName{static_cast<std::uint16_t>(index), text.substr(colon + 1)};
      }
      out = std::move(name);
      break;
    }
    case BuiltinType::Guid: {
      const auto guid = ParseGuid(Utf8Of(changed));
      if (!guid) status = kBadTypeMismatch;
      else out = *guid;
      break;
    }
    case BuiltinType::NodeId: {
      const auto node = ParseNodeIdText(Utf8Of(changed));
      // A plain NodeId can carry neither a namespace URI nor a server index, so text with either
      // is refused here instead of losing that part; ExpandedNodeId below accepts both.
      if (!node || node->namespaceUri || node->serverIndex != 0) status = kBadTypeMismatch;
      else out = node->nodeId;
      break;
    }
    case BuiltinType::ExpandedNodeId: {
      const auto node = ParseNodeIdText(Utf8Of(changed));
      if (!node) status = kBadTypeMismatch;
      else out = *node;
      break;
    }
    default: status = kBadTypeMismatch;
  }
  // Reached by failed parses too, since the cases set the status and break instead of returning;
  // the converted string would leak otherwise.
  VariantClear(&changed);
  return status;
}

// One element of a SAFEARRAY as a VARIANT of its own.
HRESULT ArrayElement(SAFEARRAY* array, VARTYPE vt, std::int32_t index, VARIANT& out) {
  VariantInit(&out);
  if (vt == VT_VARIANT) return SafeArrayGetElement(array, &index, &out);
  if (vt == VT_BSTR) {
    BSTR text = nullptr;
    const HRESULT result = SafeArrayGetElement(array, &index, &text);
    if (result == kSOk) {
      out.vt = VT_BSTR;
      out.bstrVal = text;
    }
    return result;
  }
  // The element is written straight into the union, whose members share one address, and the tag
  // is set only once the read succeeded.
  const HRESULT result = SafeArrayGetElement(array, &index, &out.llVal);
  if (result == kSOk) out.vt = vt;
  return result;
}

}  // namespace

std::uint32_t QualityOf(StatusCode status) {
  if (IsGood(status)) return kQualityGood;
  return IsUncertain(status) ? kQualityUncertain : kQualityBad;
}

// The source's time wins over the server's when it is set, that is, above 0. With neither, the
// result is FILETIME 0.
FileTime TimeStampOf(const DataValue& value) {
  const DateTime time = value.sourceTimestamp.value_or(0) > 0 ? *value.sourceTimestamp : value.serverTimestamp.value_or(0);
  return FileTime{time > 0 ? static_cast<std::uint64_t>(time) : 0};
}

// `out` must be an initialized VARIANT, because its old content is released first. On failure it
// is left VT_EMPTY, so the caller never sees a half-built value.
StatusCode ToVariant(const Variant& value, VARIANT& out) {
  VariantClear(&out);
  VariantInit(&out);
  // A scalar without a value is a valid null and stays VT_EMPTY with Good. An empty array still
  // goes through ArrayToVariant, so that it keeps its element type. This branch also guards the
  // access to elements[0] below.
  if (value.type == BuiltinType::Null || value.elements.empty()) {
    return value.isArray ? ArrayToVariant(value, out) : kGood;
  }
  StatusCode status = value.isArray ? ArrayToVariant(value, out) : ElementToVariant(value.type, value.elements[0], out);
  if (status != kGood) {
    VariantClear(&out);
    VariantInit(&out);
  }
  return status;
}

UaDataValue ToUaDataValue(const DataValue& value) {
  UaDataValue result;
  const StatusCode status = value.value ? ToVariant(*value.value, result.value) : kGood;
  // A value that could not be converted is Bad even when the server called it Good. A missing
  // value is no conversion failure, so the server's status decides, and an absent status counts as
  // Good.
  result.quality = status == kGood ? QualityOf(value.status.value_or(kGood)) : kQualityBad;
  result.timeStamp = TimeStampOf(value);
  return result;
}

void ClearUaDataValue(UaDataValue& value) {
  VariantClear(&value.value);
  // Initialized again after the release, so the same value can be filled or cleared once more.
  VariantInit(&value.value);
}

std::optional<BuiltinType> BuiltinTypeOfDataType(const NodeId& dataType) {
  if (dataType.namespaceIndex != 0 || dataType.kind != NodeId::Kind::Numeric) return std::nullopt;
  const std::uint32_t id = dataType.numeric;
  // Built-in types have the same numbers as their data type nodes in namespace 0, so the id can be
  // cast. BaseDataType lies in that range but allows every type and so names none; FromVariant
  // given nullopt takes the type from the VARIANT instead.
  if (id >= 1 && id <= kLastBuiltinType && id != kBaseDataType) return static_cast<BuiltinType>(id);
  switch (id) {
    case kDurationType: return BuiltinType::Double;
    case kUtcTimeType: return BuiltinType::DateTime;
    case kLocaleIdType: return BuiltinType::String;
    case kIntegerIdType:
    case kCounterType: return BuiltinType::UInt32;
    case kEnumerationType: return BuiltinType::Int32;
    default: return std::nullopt;
  }
}

// Builds the Variant for a write. With a known `type` each element is converted to it; without one
// the VARIANT's own type decides. The value rank then says whether a scalar or an array is
// acceptable. `out` is complete only when the result is Good: a failure in the middle of an array
// leaves the earlier elements in it.
StatusCode FromVariant(const VARIANT& value, std::optional<BuiltinType> type, std::int32_t valueRank, Variant& out) {
  out = Variant{};
  const VARTYPE elementType = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
  // Without a type, a VT_UI1 array is taken as one ByteString, not as an array of Byte; a caller
  // that wants the latter must pass Byte.
  if (!type) type = (value.vt == (VT_ARRAY | VT_UI1)) ? std::optional(BuiltinType::ByteString) : BuiltinTypeOf(elementType);
  if (!type || value.vt == VT_EMPTY || value.vt == VT_NULL) return kBadTypeMismatch;
  // A byte array for a ByteString node counts as a scalar, so it passes a scalar rank and takes
  // the single-element path. The same VARIANT for a Byte node is a true array.
  const bool bytes = *type == BuiltinType::ByteString && value.vt == (VT_ARRAY | VT_UI1);
  const bool array = (value.vt & VT_ARRAY) != 0 && !bytes;
  const bool scalarAllowed =
      valueRank == kValueRankScalar || valueRank == kValueRankAny || valueRank == kValueRankScalarOrOneDimension;
  const bool arrayAllowed = valueRank != kValueRankScalar;
  if ((array && !arrayAllowed) || (!array && !scalarAllowed)) return kBadTypeMismatch;
  out.type = *type;
  if (!array) {
    VariantElement element;
    const StatusCode status = ElementFromVariant(value, *type, element);
    if (status != kGood) return status;
    out.elements.push_back(std::move(element));
    return kGood;
  }
  // Only one-dimensional arrays are taken, whatever the rank says, and out.dimensions stays as the
  // fresh Variant has it.
  if (SafeArrayGetDim(value.parray) != 1) return kBadTypeMismatch;
  std::int32_t lower = 0;
  std::int32_t upper = -1;
  if (SafeArrayGetLBound(value.parray, 1, &lower) != kSOk || SafeArrayGetUBound(value.parray, 1, &upper) != kSOk) {
    return kBadTypeMismatch;
  }
  out.isArray = true;
  for (std::int32_t i = lower; i <= upper; ++i) {
    VARIANT item;
    if (ArrayElement(value.parray, elementType, i, item) != kSOk) return kBadTypeMismatch;
    VariantElement element;
    const StatusCode status = ElementFromVariant(item, *type, element);
    // The element was converted into a copy of its own, so the item is released before the status
    // is looked at, and no path leaks it.
    VariantClear(&item);
    if (status != kGood) return status;
    out.elements.push_back(std::move(element));
  }
  return kGood;
}

std::u16string StatusText(StatusCode status) {
  // Entries are compared with a status whose low 16 bits are masked off, so an entry with one of
  // those bits set could never match.
  static const std::pair<StatusCode, const char16_t*> kNames[] = {
      {kGood, u"Good"},
      {kBadUnexpectedError, u"BadUnexpectedError"},
      {kBadOutOfMemory, u"BadOutOfMemory"},
      {kBadCommunicationError, u"BadCommunicationError"},
      {kBadEncodingError, u"BadEncodingError"},
      {kBadDecodingError, u"BadDecodingError"},
      {kBadEncodingLimitsExceeded, u"BadEncodingLimitsExceeded"},
      {kBadUnknownResponse, u"BadUnknownResponse"},
      {kBadTimeout, u"BadTimeout"},
      {kBadServiceUnsupported, u"BadServiceUnsupported"},
      {kBadShutdown, u"BadShutdown"},
      {kBadTooManyOperations, u"BadTooManyOperations"},
      {kBadDataTypeIdUnknown, u"BadDataTypeIdUnknown"},
      {kBadUserAccessDenied, u"BadUserAccessDenied"},
      {kBadIdentityTokenRejected, u"BadIdentityTokenRejected"},
      {kBadSessionIdInvalid, u"BadSessionIdInvalid"},
      {kBadSessionClosed, u"BadSessionClosed"},
      {kBadSessionNotActivated, u"BadSessionNotActivated"},
      {kBadSubscriptionIdInvalid, u"BadSubscriptionIdInvalid"},
      {kBadNodeIdInvalid, u"BadNodeIdInvalid"},
      {kBadNodeIdUnknown, u"BadNodeIdUnknown"},
      {kBadNotReadable, u"BadNotReadable"},
      {kBadNotWritable, u"BadNotWritable"},
      {kBadOutOfRange, u"BadOutOfRange"},
      {kBadNotSupported, u"BadNotSupported"},
      {kBadSecurityPolicyRejected, u"BadSecurityPolicyRejected"},
      {kBadNoMatch, u"BadNoMatch"},
      {kBadTypeMismatch, u"BadTypeMismatch"},
      {kBadMethodInvalid, u"BadMethodInvalid"},
      {kBadArgumentsMissing, u"BadArgumentsMissing"},
      {kBadTooManyPublishRequests, u"BadTooManyPublishRequests"},
      {kBadNoSubscription, u"BadNoSubscription"},
      {kBadSequenceNumberUnknown, u"BadSequenceNumberUnknown"},
      {kBadEventIdUnknown, u"BadEventIdUnknown"},
      {kBadTcpMessageTypeInvalid, u"BadTcpMessageTypeInvalid"},
      {kBadTcpMessageTooLarge, u"BadTcpMessageTooLarge"},
      {kBadTcpEndpointUrlInvalid, u"BadTcpEndpointUrlInvalid"},
      {kBadSequenceNumberInvalid, u"BadSequenceNumberInvalid"},
      {kBadNotConnected, u"BadNotConnected"},
      {kBadWaitingForInitialData, u"BadWaitingForInitialData"},
      {kBadInvalidArgument, u"BadInvalidArgument"},
      {kBadConnectionClosed, u"BadConnectionClosed"},
      {kBadInvalidState, u"BadInvalidState"},
      {kBadRequestTooLarge, u"BadRequestTooLarge"},
      {kBadResponseTooLarge, u"BadResponseTooLarge"},
      {0x80020000, u"BadInternalError"},
      {0x80040000, u"BadResourceUnavailable"},
      {0x800D0000, u"BadServerNotConnected"},
      {0x800E0000, u"BadServerHalted"},
      {0x800F0000, u"BadNothingToDo"},
      {kBadCertificateInvalid, u"BadCertificateInvalid"},
      {kBadSecurityChecksFailed, u"BadSecurityChecksFailed"},
      {kBadCertificateTimeInvalid, u"BadCertificateTimeInvalid"},
      {0x80150000, u"BadCertificateIssuerTimeInvalid"},
      {kBadCertificateHostNameInvalid, u"BadCertificateHostNameInvalid"},
      {kBadCertificateUriInvalid, u"BadCertificateUriInvalid"},
      {0x80180000, u"BadCertificateUseNotAllowed"},
      {0x80190000, u"BadCertificateIssuerUseNotAllowed"},
      {kBadCertificateUntrusted, u"BadCertificateUntrusted"},
      {0x801B0000, u"BadCertificateRevocationUnknown"},
      {0x801C0000, u"BadCertificateIssuerRevocationUnknown"},
      {0x801D0000, u"BadCertificateRevoked"},
      {0x801E0000, u"BadCertificateIssuerRevoked"},
      {0x80200000, u"BadIdentityTokenInvalid"},
      {0x80220000, u"BadSecureChannelIdInvalid"},
      {0x80230000, u"BadInvalidTimestamp"},
      {kBadNonceInvalid, u"BadNonceInvalid"},
      {0x80310000, u"BadNoCommunication"},
      {0x80350000, u"BadAttributeIdInvalid"},
      {0x80360000, u"BadIndexRangeInvalid"},
      {0x80370000, u"BadIndexRangeNoData"},
      {0x803E0000, u"BadNotFound"},
      {0x803F0000, u"BadObjectDeleted"},
      {0x80400000, u"BadNotImplemented"},
      {0x80410000, u"BadMonitoringModeInvalid"},
      {0x80420000, u"BadMonitoredItemIdInvalid"},
      {kBadSecurityModeRejected, u"BadSecurityModeRejected"},
      {0x80560000, u"BadTooManySessions"},
      {0x80730000, u"BadWriteNotSupported"},
      {0x80770000, u"BadTooManySubscriptions"},
      {0x807B0000, u"BadMessageNotAvailable"},
      {0x807D0000, u"BadTcpServerTooBusy"},
      {0x807F0000, u"BadTcpSecureChannelUnknown"},
      {0x80810000, u"BadTcpNotEnoughResources"},
      {0x80820000, u"BadTcpInternalError"},
      {0x80850000, u"BadRequestTimeout"},
      {0x80860000, u"BadSecureChannelClosed"},
      {0x80870000, u"BadSecureChannelTokenUnknown"},
      {kBadConfigurationError, u"BadConfigurationError"},
      {0x808B0000, u"BadDeviceFailure"},
      {0x808C0000, u"BadSensorFailure"},
      {0x808D0000, u"BadOutOfService"},
      {0x408F0000, u"UncertainNoCommunicationLastUsableValue"},
      {0x40900000, u"UncertainLastUsableValue"},
      {0x40910000, u"UncertainSubstituteValue"},
      {0x40920000, u"UncertainInitialValue"},
      {0x40930000, u"UncertainSensorNotAccurate"},
      {0x40940000, u"UncertainEngineeringUnitsExceeded"},
      {0x40950000, u"UncertainSubNormal"},
  };
  // The low 16 bits are flags (limits, overflow), not part of the code's name.
  for (const auto& [code, name] : kNames) {
    if (code == (status & 0xFFFF0000u)) return name;
  }
  // A code without an entry is shown whole, flags included; ten characters and the terminator fit
  // the buffer.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", status);
  return Utf8ToUtf16(text);
}

// Text of a value for display. A scalar that has no text form gives an empty string. A
// one-dimensional array is written out, such as "[1, 2, 3]", and nested arrays inside it by
// recursion; an array of more dimensions is only counted.
std::u16string ValueText(const VARIANT& value) {
  if ((value.vt & VT_ARRAY) == 0) {
    VARIANT text;
    VariantInit(&text);
    if (VariantChangeType(&text, &value, 0, VT_BSTR) != kSOk) return {};
    std::u16string result(BstrView(text.bstrVal));
    VariantClear(&text);
    return result;
  }
  const std::uint32_t dimensions = SafeArrayGetDim(value.parray);
  std::int32_t count = 1;
  for (std::uint32_t d = 1; d <= dimensions; ++d) {
    std::int32_t lower = 0;
    std::int32_t upper = -1;
    SafeArrayGetLBound(value.parray, d, &lower);
    SafeArrayGetUBound(value.parray, d, &upper);
    // Both bounds are inclusive, hence the + 1: a 2 by 3 array gives 2 * 3 and prints as "[6
    // elements]".
    count *= upper - lower + 1;
  }
  if (dimensions != 1) return u"[" + Utf8ToUtf16(std::to_string(count)) + u" elements]";
  std::u16string result = u"[";
  std::int32_t lower = 0;
  std::int32_t upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  for (std::int32_t i = lower; i <= upper; ++i) {
    VARIANT item;
    if (ArrayElement(value.parray, static_cast<VARTYPE>(value.vt & VT_TYPEMASK), i, item) != kSOk) break;
    if (i != lower) result += u", ";
    result += ValueText(item);
    // ArrayElement handed over a copy, which has to be released on each round.
    VariantClear(&item);
  }
  return result + u"]";
}

std::u16string HexText(std::string_view bytes) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (const char c : bytes) {
    // char may be signed: 0xAF would be negative, and its shifted value would index before the
    // digit table.
    const auto byte = static_cast<std::uint8_t>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// Reads what HexText writes, and lower case too. An odd length or any other character, a space
// included, fails the whole text; an empty text is valid and gives no bytes.
std::optional<std::string> BytesOfHex(std::u16string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "1f" this is 1 << 4 | 15, which is 31; the shift binds tighter than the or.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace zorvik::opcua
