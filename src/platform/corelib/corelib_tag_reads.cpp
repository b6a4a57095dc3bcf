/*
 * Reads a list of elements as numbers in one pass over the running library's tags.
 */
#include "platform/corelib/corelib_tag_reads.h"

#include <algorithm>
#include <string_view>

#include "platform/corelib/core_library.h"

namespace zorvik {

int CVReadDoubles(std::span<const TagAddressKey> keys, std::span<double> values) {
  using namespace std::string_view_literals;
  // A bad key's log line is CVReadDouble's.
  constexpr std::u16string_view kOperation = u"CVReadDouble"sv;
  // If the spans differ in length, surplus keys are not read and surplus values keep what they
  // held.
  const std::size_t count = std::min(keys.size(), values.size());
  CoreLibrary* library = RunningCoreLibrary(kOperation);
  if (library == nullptr) {
    std::fill_n(values.begin(), count, 0.0);
    return 0;
  }
  library->WaitForBatch();
  return library->Tags().ReadNumbers(keys.first(count), values.first(count), kOperation);
}

}  // namespace zorvik
