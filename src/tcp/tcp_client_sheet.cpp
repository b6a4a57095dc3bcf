/*
 * Turns a worksheet row into items, forms the remote name of each item and decides which tag
 * fields travel. The field slots are read from the project settings first; RequestFields then
 * picks from them what a link asks for, FieldListPayload encodes that list, and FieldTravels
 * applies the same choice to single changes.
 */
#include "tcp/tcp_client_sheet.h"

#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::array<std::u16string_view, 12> kDefaultFields = {
    u"HIHILIMIT", u"HILIMIT", u"LOLIMIT", u"LOLOLIMIT", u"RATELIMIT", u"DEVPLIMIT",
    u"DEVMLIMIT", u"DEVSETPOINT", u"MIN",  u"MAX",       u"ACK",       u"BLOCKED"};
// A field the configuration can never switch on.
constexpr int kNeverRequestedField = 16;

// Gives 0 for an unknown name and for a number outside the slots, so callers can index with any
// other result.
int FieldNumber(std::u16string_view name) {
  int code = 0;
  return DBAddressField(name, code) != 0 && code > 0 && code < kClientFieldSlots ? code : 0;
}

// The base name cut where the local name's part is appended: at "[0]" when it has one, else at
// its first "-"; npos: the base stays.
std::u16string AppendPart(std::u16string_view base, std::u16string_view local, char16_t mark) {
  // The local name must hold `mark`: substr would throw at npos. RemoteItemName checks this before
  // each call.
  const std::size_t from = local.find(mark);
  const std::u16string_view part = local.substr(from);
  std::u16string name(base);
  if (mark == u'[') {
    const std::size_t zero = base.find(u"[0]");
    // Base "Tank[0].Level" with local "Pump[3].Speed" gives "Tank[3].Speed"; what followed "[0]"
    // is dropped.
    if (zero != std::u16string_view::npos) return name.substr(0, zero) + std::u16string(part);
    // Any other index in the base was chosen on purpose for the remote side and is kept.
    if (base.find(u'[') != std::u16string_view::npos) return name;
  } else if (base.find(u'.') != std::u16string_view::npos) {
    return name;
  }
  // Cutting at "-" removes the field the base already carries, because the local part brings it
  // again: "Tank-Max" and "Pump[3]-Max" give "Tank[3]-Max".
  return name.substr(0, base.find(u'-')) + std::u16string(part);
}

}  // namespace

void BuildRowItems(TCPClientRow& row, int sheet, int rowNumber) {
  row.items.clear();
  ForEachLinkedElement(row.localTag, [&](const TagAddressKey& element, bool classItself) {
    if (classItself) return true;
    // Allocated one by one, so an item's address holds when the vector grows.
    auto item = std::make_unique<TCPClientTagItem>();
    item->key = element;
    item->sheet = sheet;
    item->row = rowNumber;
    row.items.push_back(std::move(item));
    return true;
  });
}

std::u16string RemoteItemName(const RemoteNameParts& parts) {
  const std::u16string_view local = parts.localName;
  const bool hasRemote = !parts.remoteName.empty();
  std::u16string base(hasRemote ? parts.remoteName : local);
  // Only a remote name needs the field added; a base taken from the local name has it already.
  if (parts.hasField && hasRemote) {
    const std::size_t dash = local.find(u'-');
    if (dash != std::u16string_view::npos) base += local.substr(dash);
  }
  if (parts.protocol >= 2 && !hasRemote) return std::u16string(local);
  // The row's own element travels under the plain name, so "Tank[0]" becomes "Tank".
  if (parts.rowElement) {
    const std::size_t zero = base.find(u"[0]");
    if (zero != std::u16string::npos) base.erase(zero, 3);
    return base;
  }
  const bool bracket = local.find(u'[') != std::u16string_view::npos;
  const bool dot = local.find(u'.') != std::u16string_view::npos;
  // Protocol 1 appends one part only, the index before the member. With base "Tank[5]" and local
  // "Pump[3].Speed" it gives "Tank[5]", while the two steps below give "Tank[5].Speed".
  if (parts.protocol < 2) {
    if (bracket) return AppendPart(base, local, u'[');
    if (dot) return AppendPart(base, local, u'.');
    return base;
  }
  if (bracket) base = AppendPart(base, local, u'[');
  // Changes nothing when the index step already brought the member, since the base then holds a
  // dot.
  if (dot) base = AppendPart(base, local, u'.');
  return base;
}

ClientFieldSlots ReadClientFieldSlots() {
  ClientFieldSlots slots{};
  int lastNamed = 0;
  for (const std::u16string_view name : kDefaultFields) {
    const int number = FieldNumber(name);
    if (number == 0) continue;
    slots[static_cast<std::size_t>(number)] = {true, std::u16string(name)};
    lastNamed = number;
  }
  const int count = WideAtol(APGetStr(u"TCPIPFields", u"Count", u"0"));
  // A count outside 1 to 78 leaves just the defaults.
  if (count <= 0 || count >= kClientFieldSlots) return slots;
  for (int n = 0; n < count; ++n) {
    const std::u16string index = FormatWide(u"%d", n);
    const std::u16string name = APGetStr(u"TCPIPFields", u"FieldName" + index, u"");
    if (!name.empty()) {
      const int number = FieldNumber(name);
      if (number != 0) {
        slots[static_cast<std::size_t>(number)].name = name;
        lastNamed = number;
      }
    }
    const std::u16string status = APGetStr(u"TCPIPFields", u"FieldStatus" + index, u"");
    if (status.empty() || lastNamed == 0) continue;
    // The status goes to the field named last, which for an entry without a name is an earlier
    // one, at first the last default. A status below 1 switches a default field off.
    slots[static_cast<std::size_t>(lastNamed)].selected = WideAtol(status) >= 1 && lastNamed != kNeverRequestedField;
  }
  return slots;
}

RequestedFields RequestFields(const ClientFieldSlots& slots, bool allFields) {
  RequestedFields requested;
  for (int number = 0; number < kClientFieldSlots; ++number) {
    const ClientFieldSlot& slot = slots[static_cast<std::size_t>(number)];
    if (!slot.selected || number == kNeverRequestedField) continue;
    if (!allFields && number != kFieldCodeQuality && number != kFieldCodeTimeStamp) continue;
    // Codes and names are filled together in ascending field number, so equal positions mean the
    // same field.
    requested.ids.codes[requested.ids.count++] = number;
    requested.names.push_back(slot.name);
  }
  return requested;
}

std::vector<std::uint8_t> FieldListPayload(const RequestedFields& fields, int protocol) {
  CByteBuffer buffer;
  if (protocol < 2) {
    for (const std::u16string& name : fields.names) buffer.WriteNarrow(name).WriteInt8('\n');
  } else {
    buffer.WriteInt16(static_cast<std::uint16_t>(fields.names.size()));
    for (const std::u16string& name : fields.names) buffer.WriteString(name, false);
  }
  // Copies the bytes out before the local buffer is destroyed.
  return {buffer.GetData(), buffer.GetData() + buffer.GetLength()};
}

// The ids and `allFields` should be those of the link's request, so that only fields the server
// was asked for travel.
bool FieldTravels(const FieldCodes& ids, bool allFields, int field) {
  if (field == 0) return true;
  return ids.Holds(field) && (allFields || field == kFieldCodeQuality || field == kFieldCodeTimeStamp);
}

}  // namespace zorvik
