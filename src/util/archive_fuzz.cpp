// Stored archives come from files that anyone may have written: whatever the bytes, loading
// either reads objects or throws the archive's exception, and never reads outside the data.
#include "testing/fuzz_support.h"
#include "util/archive.h"

namespace {

// A class that loads a little of everything: a text, a count, a number and another object.
class CFuzzNode : public zorvik::CObject {
 public:
  static const zorvik::CRuntimeClass classCFuzzNode;
  const zorvik::CRuntimeClass* GetRuntimeClass() const override { return &classCFuzzNode; }
  void Serialize(zorvik::CArchive& archive) override {
    if (archive.IsStoring()) return;
    archive.ReadString();
    archive.ReadCount();
    archive.ReadDouble();
    // Held only while loading: a node that names itself must not keep itself alive.
    archive.ReadObject();
  }
};
const zorvik::CRuntimeClass CFuzzNode::classCFuzzNode{"CFuzzNode", 0, &zorvik::CreateRuntimeObject<CFuzzNode>};
const zorvik::RuntimeClassRegistration registration(CFuzzNode::classCFuzzNode);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::CByteBuffer buffer;
  buffer.Write(data, size);
  buffer.Rewind();
  zorvik::CArchive archive(buffer, zorvik::CArchive::load);
  try {
    for (int i = 0; i < 16; ++i) archive.ReadObject();
  } catch (const zorvik::CArchiveException&) {
  }
  if (buffer.GetPosition() > buffer.GetWrittenLength()) __builtin_trap();
  return 0;
}
