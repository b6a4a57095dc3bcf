// Endpoint URLs and relative paths come from worksheets and settings. The first byte chooses
// which parser reads the rest; whatever either accepts must hang together.
#include <cstdlib>
#include <string_view>

#include "opc/ua/ua_path_texts.h"
#include "testing/fuzz_support.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik::opcua;
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const std::string_view text = zorvik::fuzz::Bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto url = ParseEndpointUrl(text);
    if (url) Require(!url->host.empty() && url->port != 0 && (url->path.empty() || url->path.front() == '/'));
    return 0;
  }
  const auto path = ParseRelativePath(text);
  if (!path) return 0;
  Require(!path->empty());
  for (const RelativePathStep& step : *path) {
    Require(step.element.targetName.name && !step.element.targetName.name->empty());
    Require(step.element.referenceTypeId.IsNull() == step.referenceName.has_value());
  }
  return 0;
}
