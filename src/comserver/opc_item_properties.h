// IOPCItemProperties of the OPC DA server object: the seven properties the server offers for
// any tag, and their values, without adding the tag to a group. A tear-off of the server
// object, made at the first request for it; it runs on the OPC server task's thread.
//
// Results: a null pointer or a zero count gives E_INVALIDARG before anything else; the out
// pointers are then cleared, and an item ID naming no tag gives OPC_E_INVALIDITEMID. Every
// array, text and VARIANT handed out is task memory, the client's to free.
#pragma once

#include <cstdint>

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"
#include "util/tag_address_key.h"

namespace zorvik {

class COPCItemProperties final : public ComPart<IOPCItemProperties> {
 public:
  explicit COPCItemProperties(ComObject* server) : ComPart<IOPCItemProperties>(server) {}

  HRESULT QueryAvailableProperties(char16_t* itemId, std::uint32_t* count, std::uint32_t** propertyIds,
                                   char16_t*** descriptions, VARTYPE** dataTypes) override;
  HRESULT GetItemProperties(char16_t* itemId, std::uint32_t count, std::uint32_t* propertyIds, VARIANT** data,
                            HRESULT** errors) override;
  HRESULT LookupItemIDs(char16_t* itemId, std::uint32_t count, std::uint32_t* propertyIds, char16_t*** newItemIds,
                        HRESULT** errors) override;
};

// The value of property `id` of the tag at `key`, and its result.
HRESULT GetPropertyValue(const TagAddressKey& key, std::uint32_t id, VARIANT* value);

}  // namespace zorvik
