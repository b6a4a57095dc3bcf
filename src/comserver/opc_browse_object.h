// IOPCBrowseServerAddressSpace of the OPC DA server object: the tags database as a tree, a
// root "*Root*" with one branch per tag category ("System Tags", "Shared Tags", "Base Tags",
// "Application Tags"), listed with wildcard and data-type filters, and listed names turned
// into item IDs that AddItems accepts. A tear-off of the server object, so each client
// connection browses from its own position. Runs on the OPC server task's thread.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"

namespace zorvik {

inline constexpr char16_t kBrowseRoot[] = u"*Root*";

class COPCBrowseObject final : public ComPart<IOPCBrowseServerAddressSpace> {
 public:
  explicit COPCBrowseObject(ComObject* server) : ComPart<IOPCBrowseServerAddressSpace>(server) {}

  HRESULT QueryOrganization(OPCNAMESPACETYPE* type) override;
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const char16_t* text) override;
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE filterType, const char16_t* filter, VARTYPE dataType,
                           std::uint32_t accessRights, IEnumString** names) override;
  HRESULT GetItemID(char16_t* itemDataId, char16_t** itemId) override;
  HRESULT BrowseAccessPaths(const char16_t*, IEnumString**) override { return kENotImpl; }

  const std::u16string& Position() const { return m_position; }
  // The names BrowseOPCItemIDs lists from the current position, in their order.
  std::vector<std::u16string> List(OPCBROWSETYPE filterType, const char16_t* filter, VARTYPE dataType) const;

 private:
  std::u16string m_position = kBrowseRoot;
};

}  // namespace zorvik
