/*
 * Builds the event filter a connection sends and reads the event fields a server returns for it. A
 * server answers with bare values in the order of the select clauses, so the Field enumeration is
 * the one link between MakeEventFilter and ServerEvent. The getters fetch by that index, through
 * Field where a certain type is needed and through Text where whatever converts to text will do.
 * Both accept short field lists and unexpected types and give an empty result for them.
 */
#include "opc/ua/ua_event_fields.h"

#include "opc/ua/ua_values.h"
#include "platform/opcua/ua_node_id_text.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

constexpr std::uint32_t kBaseEventType = 2041;
constexpr std::uint32_t kConditionType = 2782;
constexpr std::uint32_t kAcknowledgeableConditionType = 2881;
constexpr std::uint32_t kAlarmConditionType = 2915;
constexpr std::uint32_t kAttributeNodeId = 1;

// The values are positions in selectClauses: kActive is 2 and names the third clause,
// ActiveState/Id. A field added, removed or moved here needs the same change in MakeEventFilter,
// or the getters read the wrong values.
enum Field : std::size_t {
  kEventId,
  kMessage,
  kActive,
  kAcked,
  kConditionName,
  kSourceName,
  kConditionId,
  kSeverity,
  kTime,
  kBranchId
};

// Each step of the path is a name in namespace 0. An empty path means the node of the event type
// itself, which is useful only together with another attribute than its value.
SimpleAttributeOperand Operand(std::uint32_t type, std::vector<const char*> path, std::uint32_t attribute = kAttributeValue) {
  SimpleAttributeOperand operand;
  operand.typeDefinitionId = NodeId::Numeric(0, type);
  for (const char* step : path) operand.browsePath.push_back(QualifiedName{0, step});
  operand.attributeId = attribute;
  return operand;
}

}  // namespace

EventFilter MakeEventFilter() {
  EventFilter filter;
  filter.selectClauses = {
      Operand(kBaseEventType, {"EventId"}),
      Operand(kBaseEventType, {"Message"}),
      Operand(kAlarmConditionType, {"ActiveState", "Id"}),
      Operand(kAcknowledgeableConditionType, {"AckedState", "Id"}),
      Operand(kConditionType, {"ConditionName"}),
      Operand(kBaseEventType, {"SourceName"}),
      // The condition itself: its node id, which the acknowledgement names.
      Operand(kConditionType, {}, kAttributeNodeId),
      Operand(kBaseEventType, {"Severity"}),
      Operand(kBaseEventType, {"Time"}),
      Operand(kConditionType, {"BranchId"}),
  };
  return filter;
}

// Keeps a reference and no copy, so the field vector must outlive this event.
ServerEvent::ServerEvent(const std::vector<Variant>& fields) : m_fields(fields) {}

const Variant* ServerEvent::Field(std::size_t index, BuiltinType type) const {
  if (index >= m_fields.size()) return nullptr;
  const Variant& field = m_fields[index];
  // Exactly one element of the asked type is required, so that callers can use elements[0] and
  // std::get without a further check.
  return field.type == type && !field.isArray && field.elements.size() == 1 ? &field : nullptr;
}

std::u16string ServerEvent::Text(std::size_t index) const {
  if (index >= m_fields.size() || m_fields[index].isArray) return {};
  VARIANT value;
  if (ToVariant(m_fields[index], value) != kGood) return {};
  // An empty VARIANT gives empty text without going through ValueText. VariantClear then releases
  // what the conversion may have allocated, such as a string.
  std::u16string text = value.vt == VT_EMPTY ? std::u16string() : ValueText(value);
  VariantClear(&value);
  return text;
}

std::int32_t ServerEvent::GetKind() const {
  const Variant* condition = Field(kConditionId, BuiltinType::NodeId);
  // Servers may send a null node id for an event that is no condition, so a field of the right
  // type is not enough to make it an alarm.
  return condition && !std::get<NodeId>(condition->elements[0]).IsNull() ? 1 : 2;
}

void ServerEvent::GetText1(std::u16string& text) const { text = Text(kMessage); }

bool ServerEvent::GetFlag2() const {
  const Variant* active = Field(kActive, BuiltinType::Boolean);
  return active && std::get<bool>(active->elements[0]);
}

bool ServerEvent::GetFlag3() const {
  const Variant* acked = Field(kAcked, BuiltinType::Boolean);
  return acked && std::get<bool>(acked->elements[0]);
}

void ServerEvent::GetText4(std::u16string& text) const { text = Text(kConditionName); }

void ServerEvent::GetText5(std::u16string& text) const { text = Text(kSourceName); }

void ServerEvent::GetEventId(std::u16string& text) const {
  const Variant* id = Field(kEventId, BuiltinType::ByteString);
  // A null byte string is read as an empty one.
  text = id ? HexText(std::get<ByteString>(id->elements[0]).bytes.value_or("")) : std::u16string();
}

void ServerEvent::GetConditionText(std::u16string& text) const { text = NodeIdText(kConditionId); }

void ServerEvent::GetBranchText(std::u16string& text) const { text = NodeIdText(kBranchId); }

std::u16string ServerEvent::NodeIdText(std::size_t index) const {
  const Variant* field = Field(index, BuiltinType::NodeId);
  if (field == nullptr || std::get<NodeId>(field->elements[0]).IsNull()) return {};
  return Utf8ToUtf16(FormatNodeIdText(std::get<NodeId>(field->elements[0])));
}

std::int32_t ServerEvent::GetLevel() const {
  const Variant* severity = Field(kSeverity, BuiltinType::UInt16);
  return severity ? std::get<std::uint16_t>(severity->elements[0]) : 0;
}

void ServerEvent::GetTime(FileTime& time) const {
  const Variant* stamp = Field(kTime, BuiltinType::DateTime);
  const DateTime ticks = stamp ? std::get<std::int64_t>(stamp->elements[0]) : 0;
  // Both types count 100 ns steps from 1601, so the ticks go over unchanged. FileTime is unsigned
  // here, so a negative count becomes 0 instead of a far future time.
  time = FileTime{ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0};
}

}  // namespace zorvik::opcua
