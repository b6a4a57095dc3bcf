// What the OPC UA client task offers the parts that report to it outside its own cycle: the
// timed request queue's expiry and the connection library's traces.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik::opcua {

class UaClientSink {
 public:
  // The data change that should have confirmed a write of the item did not come in time.
  virtual void OnRequestTimeout(std::int32_t group, std::int32_t row) = 0;
  // level 0 always .. 3 most detailed; severity 0 error, 1 warning, 2 information.
  virtual void Trace(std::int32_t level, std::int32_t severity, std::u16string_view text) = 0;

 protected:
  ~UaClientSink() = default;
};

}  // namespace zorvik::opcua
