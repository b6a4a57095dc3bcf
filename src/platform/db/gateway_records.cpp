/*
 * Copies and compares gateway values by kind, touching only the field that the kind selects;
 * booleans share the integer field.
 */
#include "platform/db/gateway_records.h"

namespace zorvik {

// The fields of other kinds keep what they held, so an old text stays behind a newly copied
// integer.
void GatewayValue::CopyFrom(const GatewayValue& other) {
  kind = other.kind;
  switch (kind) {
    case kGatewayBool:
    case kGatewayInt: integer = other.integer; break;
    case kGatewayDouble: real = other.real; break;
    case kGatewayText: text = other.text; break;
    case kGatewayTime: time = other.time; break;
    default: break;
  }
}

bool GatewayValue::operator==(const GatewayValue& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case kGatewayBool:
    case kGatewayInt: return integer == other.integer;
    case kGatewayDouble: return real == other.real;
    case kGatewayText: return text.view() == other.text.view();
    case kGatewayTime: return time.ticks == other.time.ticks;
    case kGatewayNull: return true;
    // A kind without a case, such as 4, is unequal even to itself.
    default: return false;
  }
}

}  // namespace zorvik
