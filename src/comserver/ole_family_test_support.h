// A session's family interface over a running core library with a few tags, for the tests of
// the automation families; every task block the test leaves behind fails it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "comserver/ole_client_session.h"
#include "core/core_test_support.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_list.h"
#include "util/wide_text.h"

namespace zorvik {

// The vtable slot of a virtual method (Itanium C++ ABI: its offset plus one).
template <typename Method>
std::ptrdiff_t VirtualSlotOf(Method method) {
  struct Raw {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjust;
  };
  static_assert(sizeof(Method) == sizeof(Raw));
  Raw raw;
  std::memcpy(&raw, &method, sizeof raw);
  return (raw.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

template <typename Interface>
class OleFamilyTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    library_.LoadTagList(ParseTagList(TagListText()));
    blocks_ = TaskMemoryLiveBlocks();
    factory_ = new COleServerFactory();
    factory_->AddRef();
    void* object = nullptr;
    ASSERT_EQ(factory_->CreateInstance(nullptr, InterfaceId<IOleClientSession>::value, &object), kSOk);
    session_ = static_cast<IOleClientSession*>(object);
    ASSERT_EQ(session_->GetCoreInterface(InterfaceId<Interface>::value, &object), kSOk);
    family_ = static_cast<Interface*>(object);
  }
  void TearDown() override {
    family_->Release();
    session_->Release();
    factory_->Release();
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_) << "every block handed out is the client's to free";
    CoreTaskTest::TearDown();
  }

  // The project's tags.
  virtual std::u16string TagListText() const { return u"Level Real\nCount Integer\nFlag Boolean\nText String\n"; }

  static OleTagRef Ref(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    OleTagRef ref;
    UnpackTagRef(ref, key);
    return ref;
  }
  static std::u16string Take(char16_t* text) {
    std::u16string value = text != nullptr ? std::u16string(text) : u"(null)";
    CoTaskMemFree(text);
    return value;
  }
  // A slot that forwards to an export with one out result: S_OK and the export's answer, and
  // E_POINTER without the out pointer.
  struct ForwardedCase {
    const char* slot;
    std::function<HRESULT(int32_t*)> call;
    int32_t expected;
  };
  static void ExpectForwarded(std::span<const ForwardedCase> cases) {
    for (const ForwardedCase& c : cases) {
      SCOPED_TRACE(c.slot);
      int32_t result = -12345;
      EXPECT_EQ(c.call(&result), kSOk);
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(c.call(nullptr), kEPointer);
    }
  }
  template <typename Record>
  static bool AllZero(const Record* record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < sizeof(Record); ++i)
      if (bytes[i] != 0) return false;
    return true;
  }

  COleServerFactory* factory_ = nullptr;
  IOleClientSession* session_ = nullptr;
  Interface* family_ = nullptr;
  std::size_t blocks_ = 0;
};

}  // namespace zorvik
