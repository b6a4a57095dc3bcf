// The tag commands of the binary protocol that build a client's subscriptions: 'F' the
// fields that follow every value, '0' add tags (with their values in the reply), '1' remove
// a tag, 'S' a screen of the client opened or closed, 'X' the client asks to disconnect;
// and the write of one typed value on a client's behalf.
//
// Contract:
// - The handlers run as the client's one running job. Readers stop at the first read that
//   the frame cannot satisfy, trace it and keep what was read before.
// - '0' answers in frames of at most a quarter of [TCP] BufferSize, each with its count, and
//   sends nothing more once the client begins closing.
// - Every write for a client names it: the writer identity (task id | slot << 16), its
//   station ("Local" for a local thin-client viewer, else its address) and its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tcp/client_tag_state.h"
#include "util/byte_buffer.h"
#include "util/file_time.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
class TcpServiceTable;
struct CClientTagItem;

void InstallTagSubscriptionServices(TcpServiceTable& table);

// The elements and members a subscription of one tag covers, both bounds included.
struct TagElements {
  int firstElement = 0;
  int lastElement = 0;
  bool elementsExpanded = true;
  int firstMember = 0;
  int lastMember = 0;
  bool membersExpanded = true;
  int classNumber = 0;
};
// False when the tag cannot be subscribed (no tag, no size or type, an unknown class). An
// array gives every element from 0 to its size, or with `singleElement` only the requested one.
bool FindTagElements(const TagAddressKey& request, bool singleElement, TagElements& elements);
// A new entry of the client for one element and member. Its name: with an empty `alias` the
// element's own, else the alias with the element's "[e]" and ".member" where they were expanded.
CClientTagItem* NewTagEntry(CClientSocket& client, const TagAddressKey& request, const TagElements& elements,
                            int element, int member, std::u16string_view alias, std::u16string& elementName);
// Registers the entry and lists it under the name; false (traced, nothing changed) when the
// client already uses the name.
bool AddSubscriptionEntry(CClientSocket& client, const std::u16string& name, CClientTagItem* item);
// The field the name stands for joins the codes; past the 79th a field is left out, logged
// once per command (`full`). False when nothing was added.
bool AppendFieldCode(CClientSocket& client, FieldCodes& codes, std::u16string_view name, bool& full);

std::int32_t WriterIdentity(const CClientSocket& client);
// The server task's id in the low 16 bits, the client's slot in the high 16 bits.
std::int32_t WriterIdentity(int taskId, std::uint16_t slot);
// Reads one typed value from the message and writes it; false when the message ended inside
// it (nothing written). A type above 3 is traced and writes nothing.
bool WriteRemoteTagValue(CClientSocket& client, CByteBuffer& message, const TagAddressKey& key,
                         std::uint16_t quality, FileTime stamp, int force);

}  // namespace zorvik
