/*
 * Answers questions about a tag's properties straight from its item ID. The three interface
 * methods share one course: check the pointers, clear the outputs, find the tag, allocate the
 * arrays, fill them and hand them over only when complete. GetPropertyValue computes a single
 * property and reports failure in its result, so one bad property does not spoil the others.
 */
#include "comserver/opc_item_properties.h"

#include <array>
#include <string>

#include "comserver/opc_error_text.h"
#include "comserver/opc_item_id.h"
#include "comserver/opc_item_value.h"
#include "comserver/opc_server_fields.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/win/locale_info.h"
#include "util/file_time.h"

namespace zorvik {
namespace {

struct Property {
  std::uint32_t id;
  VARTYPE type;
  const char16_t* description;
};

// The ids here, the cases of GetPropertyValue and the range in LookupItemIDs must be kept in step.
// VT_VARIANT for the value means that its type depends on the tag.
constexpr std::array<Property, 7> kProperties{{
    {1, VT_I2, u"Item Canonical Data Type"},
    {2, VT_VARIANT, u"Item Value"},
    {3, VT_I2, u"Item Quality"},
    {4, VT_DATE, u"Item TimeStamp"},
    {5, VT_I4, u"Item Access Rights"},
    {6, VT_R4, u"Server Scan Rate"},
    {7, VT_I4, u"Item EU Type"},
}};

constexpr int kValueTextSize = 1025;
constexpr std::int32_t kReadWritable = 3;

// Branches such as "Base Tags" are refused, because ParseItemID is called with tagsOnly set; an
// empty ID is looked up as a name like any other.
bool FindTag(const char16_t* itemId, TagAddressKey& key) {
  std::u16string name;
  return ParseItemID(itemId, name, key, true) && DBGetVar(key, name) != 0;
}

// The date only when it converts back to the same second: a time outside the DATE range fails.
bool SystemTimeToDate(const SystemTime& time, DATE& date) {
  if (SystemTimeToVariantTime(&time, &date) == 0) return false;
  SystemTime back;
  if (VariantTimeToSystemTime(date, &back) == 0) return false;
  return back.wYear == time.wYear && back.wMonth == time.wMonth && back.wDay == time.wDay &&
         back.wHour == time.wHour && back.wMinute == time.wMinute && back.wSecond == time.wSecond;
}

// The tag's time stamp in local time, as the device shows it.
DATE LocalTimeStamp(const TagAddressKey& key) {
  FileTime local;
  SystemTime time;
  DATE date = 0.0;
  // The steps run in order and the first that fails gives 0.0. The caller still reports success
  // then, so a client sees the zero DATE, 30 December 1899, rather than an error.
  if (!FileTimeToLocalFileTime(CVGetTimeStamp(key), local) || !FileTimeToSystemTime(local, time) ||
      !SystemTimeToDate(time, date)) {
    return 0.0;
  }
  return date;
}

// Reads the tag as text and lets VariantChangeType turn it into the tag's canonical type, so one
// path serves all tag types.
HRESULT ValueAsText(const TagAddressKey& key, VARIANT* value) {
  char16_t text[kValueTextSize] = {};
  CVReadString(key, text, kValueTextSize);
  const int type = CVTypeVar(key);
  std::u16string shown = text;
  if (type == static_cast<int>(TagType::Real)) {
    // VariantChangeType reads numbers by the user's locale, while the tag's text has a point. With
    // a comma as separator, "3.5" must become "3,5" to convert to 3.5. Only Real tags are touched,
    // so a point in a String tag stays.
    const std::size_t dot = shown.find(u'.');
    if (dot != std::u16string::npos) shown[dot] = UserDecimalSeparator().front();
  }
  value->vt = VT_BSTR;
  value->bstrVal = SysAllocString(shown);
  if (value->bstrVal == nullptr) {
    value->vt = VT_EMPTY;
    return kEOutOfMemory;
  }
  // A text that does not convert keeps no value: its result says why.
  const HRESULT converted = VariantChangeType(value, value, 0, CanonicalTypeOfTag(type));
  // A failed conversion in place leaves the source text in `value`; clearing frees that BSTR and
  // leaves VT_EMPTY.
  if (Failed(converted)) VariantClear(value);
  return converted;
}

}  // namespace

HRESULT GetPropertyValue(const TagAddressKey& key, std::uint32_t id, VARIANT* value) {
  // Comes first so that an unknown id or a failed lookup leaves VT_EMPTY, which a client can clear
  // like any other value.
  VariantInit(value);
  switch (id) {
    case 1:
      value->vt = VT_I2;
      value->iVal = static_cast<std::int16_t>(CanonicalTypeOfTag(CVTypeVar(key)));
      return kSOk;
    case 2:
      return ValueAsText(key, value);
    case 3: {
      TagRecord record;
      if (CVFindVar(key, nullptr, &record, 1) == 0) return OPC_E_INVALIDHANDLE;
      value->vt = VT_I2;
      value->iVal = static_cast<std::int16_t>(record.quality);
      return kSOk;
    }
    case 4:
      value->vt = VT_DATE;
      value->date = LocalTimeStamp(key);
      return kSOk;
    case 5:
      value->vt = VT_I4;
      value->lVal = kReadWritable;
      return kSOk;
    case 6:
      value->vt = VT_R4;
      // Read at each request, so a changed period shows at once.
      value->fltVal = static_cast<float>(OpcServer().period.load());
      return kSOk;
    case 7:
      value->vt = VT_I4;
      value->lVal = 0;
      return kSOk;
    default:
      return OPC_E_INVALID_PID;
  }
}

HRESULT COPCItemProperties::QueryAvailableProperties(char16_t* itemId, std::uint32_t* count,
                                                     std::uint32_t** propertyIds, char16_t*** descriptions,
                                                     VARTYPE** dataTypes) {
  if (itemId == nullptr || count == nullptr || propertyIds == nullptr || descriptions == nullptr ||
      dataTypes == nullptr) {
    return kEInvalidArg;
  }
  *count = 0;
  *propertyIds = nullptr;
  *descriptions = nullptr;
  *dataTypes = nullptr;
  TagAddressKey key;
  if (!FindTag(itemId, key)) return OPC_E_INVALIDITEMID;
  auto* ids = TaskMemoryArray<std::uint32_t>(kProperties.size());
  auto* texts = TaskMemoryArray<char16_t*>(kProperties.size());
  auto* types = TaskMemoryArray<VARTYPE>(kProperties.size());
  bool complete = ids != nullptr && texts != nullptr && types != nullptr;
  // Stops at the first text that cannot be copied; `complete` then sends the call to the cleanup
  // below.
  for (std::size_t i = 0; complete && i < kProperties.size(); ++i) {
    ids[i] = kProperties[i].id;
    types[i] = kProperties[i].type;
    texts[i] = DuplicateWideString(kProperties[i].description, TaskAllocator());
    complete = texts[i] != nullptr;
  }
  if (!complete) {
    // Goes over all slots, filled or not, so it relies on TaskMemoryArray handing out null
    // pointers; freeing null does nothing. The texts must go before the array that holds them.
    for (std::size_t i = 0; texts != nullptr && i < kProperties.size(); ++i) TaskAllocator()->Free(texts[i]);
    TaskAllocator()->Free(ids);
    TaskAllocator()->Free(texts);
    TaskAllocator()->Free(types);
    return kEOutOfMemory;
  }
  *count = static_cast<std::uint32_t>(kProperties.size());
  *propertyIds = ids;
  *descriptions = texts;
  *dataTypes = types;
  return kSOk;
}

HRESULT COPCItemProperties::GetItemProperties(char16_t* itemId, std::uint32_t count, std::uint32_t* propertyIds,
                                              VARIANT** data, HRESULT** errors) {
  if (itemId == nullptr || count == 0 || propertyIds == nullptr || data == nullptr || errors == nullptr)
    return kEInvalidArg;
  *data = nullptr;
  *errors = nullptr;
  TagAddressKey key;
  if (!FindTag(itemId, key)) return OPC_E_INVALIDITEMID;
  auto* values = TaskMemoryArray<VARIANT>(count);
  auto* results = TaskMemoryArray<HRESULT>(count);
  if (values == nullptr || results == nullptr) {
    TaskAllocator()->Free(values);
    TaskAllocator()->Free(results);
    return kEOutOfMemory;
  }
  // Each property has its own result, and the call as a whole succeeds even when all of them fail.
  // Ids may repeat or come in any order; slot i answers propertyIds[i].
  for (std::uint32_t i = 0; i < count; ++i) results[i] = GetPropertyValue(key, propertyIds[i], &values[i]);
  *data = values;
  *errors = results;
  return kSOk;
}

// Every slot fails, since a property cannot be added to a group as an item. Ids 1 to 6 get
// OPC_E_INVALID_PID; anything else, 7 included, gets E_FAIL.
HRESULT COPCItemProperties::LookupItemIDs(char16_t* itemId, std::uint32_t count, std::uint32_t* propertyIds,
                                          char16_t*** newItemIds, HRESULT** errors) {
  if (itemId == nullptr || count == 0 || propertyIds == nullptr || newItemIds == nullptr || errors == nullptr)
    return kEInvalidArg;
  *newItemIds = nullptr;
  *errors = nullptr;
  TagAddressKey key;
  if (!FindTag(itemId, key)) return OPC_E_INVALIDITEMID;
  // The entries are never written afterwards, so the client's null pointers come from the array's
  // cleared memory.
  auto* ids = TaskMemoryArray<char16_t*>(count);
  auto* results = TaskMemoryArray<HRESULT>(count);
  if (ids == nullptr || results == nullptr) {
    TaskAllocator()->Free(ids);
    TaskAllocator()->Free(results);
    return kEOutOfMemory;
  }
  // No property is an item of its own.
  for (std::uint32_t i = 0; i < count; ++i)
    results[i] = propertyIds[i] >= 1 && propertyIds[i] <= 6 ? OPC_E_INVALID_PID : kEFail;
  *newItemIds = ids;
  *errors = results;
  // S_FALSE tells the client to look at the individual errors; both arrays are still its to free.
  return kSFalse;
}

}  // namespace zorvik
