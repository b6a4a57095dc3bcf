/*
 * Decodes bodies whose type is known only once their numeric id has been read. ReadAlternative
 * compares that id with the kEncodingId of the variant's types and reads the one that matches, so
 * a type added to ServiceResponse or Notification is picked up here unchanged. Both decoders
 * refuse an unknown id and bytes left after the structure.
 */
#include "platform/opcua/ua_services.h"

#include <utility>

namespace zorvik::opcua {

namespace {
// Reads the alternative of `Choice` whose encoding id is `id` into `choice`; false when none has it.
template <typename Choice, std::size_t... Index>
bool ReadAlternative(UaDecoder& d, std::uint32_t id, Choice& choice, std::index_sequence<Index...>) {
  bool found = false;
  (
      [&] {
        using T = std::variant_alternative_t<Index, Choice>;
        // Ends this lambda alone; the fold still visits the later types, where `found` makes them
        // do nothing.
        if (found || T::kEncodingId != id) return;
        found = true;
        T value;
        UaRead(d, value);
        choice = std::move(value);
      }(),
      ...);
  return found;
}

template <typename Choice>
bool ReadAlternative(UaDecoder& d, std::uint32_t id, Choice& choice) {
  return ReadAlternative(d, id, choice, std::make_index_sequence<std::variant_size_v<Choice>>());
}
}  // namespace

StatusCode DecodeServiceResponse(std::span<const std::uint8_t> body, ServiceResponse& response,
                                 const UaLimits& limits) {
  return UaGuardedDecode([&] {
    UaDecoder d(body, limits);
    NodeId id;
    UaRead(d, id);
    // An id that did not decode reports its own error, not an unknown response.
    if (!d.Ok()) return d.Status();
    if (id.namespaceIndex != 0 || id.kind != NodeId::Kind::Numeric || !ReadAlternative(d, id.numeric, response)) {
      return kBadUnknownResponse;
    }
    if (d.Ok() && d.Remaining() != 0) d.Fail(kBadDecodingError);
    return d.Status();
  });
}

StatusCode DecodeNotification(const ExtensionObject& object, Notification& notification, const UaLimits& limits) {
  if (object.encoding != ExtensionObject::Encoding::Binary || object.typeId.namespaceIndex != 0 ||
      object.typeId.kind != NodeId::Kind::Numeric) {
    return kBadDataTypeIdUnknown;
  }
  return UaGuardedDecode([&] {
    UaDecoder d({reinterpret_cast<const std::uint8_t*>(object.body.data()), object.body.size()}, limits);
    // Takes one nesting level for the object's body; when refused, nothing is read.
    if (!d.Enter()) return d.Status();
    if (!ReadAlternative(d, object.typeId.numeric, notification)) return kBadDataTypeIdUnknown;
    d.Leave();
    if (d.Ok() && d.Remaining() != 0) d.Fail(kBadDecodingError);
    return d.Status();
  });
}

}  // namespace zorvik::opcua
