/*
 * Drives the COM run-time through its public functions, with a small factory and object built on
 * ComObject. The class table, the registry pointer and the built-in modules are process-wide, so
 * tests that set them also undo it before they end. Failures are checked by their result code, by
 * the cleared out-pointer and, for the class lookups, by the captured log line.
 */
#include "platform/com/com_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/guid_functions.h"
#include "platform/com/ole32_functions.h"
#include "platform/win/registry.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

constexpr CLSID kPumpClass = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

class Pump final : public ComObject, public ComPart<IUnknown> {
 public:
  // IUnknown is the whole table, so a query for anything else fails; the partial result below
  // depends on that.
  Pump() : ComPart<IUnknown>(this) { AddInterface(kIidIUnknown, static_cast<IUnknown*>(this)); }
};

class PumpFactory final : public ComObject, public ComPart<IClassFactory> {
 public:
  PumpFactory() : ComPart<IClassFactory>(this) { AddInterface(kIidIClassFactory, static_cast<IClassFactory*>(this)); }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    // Refused before a Pump is made, so there is nothing to free on this path.
    if (outer != nullptr) return kClassENoAggregation;
    // Hand frees the new Pump if it lacks `iid`, so a failed creation does not leak.
    return Hand(new Pump(), iid, object);
  }
  HRESULT LockServer(int) override { return kSOk; }
};

TEST(ComRuntime, AClassObjectIsFoundAfterRegisteringAndGoneAfterRevoking) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(ComObject::Hand(new PumpFactory(), kIidIClassFactory, reinterpret_cast<void**>(&factory)), kSOk);
  std::uint32_t cookie = 0;
  // The factory now has two references, one held by `factory` and one by the class table.
  ASSERT_EQ(CoRegisterClassObject(kPumpClass, factory, kClsctxLocalServer, 0, &cookie), kSOk);

  IUnknown* pump = nullptr;
  ASSERT_EQ(CoCreateInstance(kPumpClass, nullptr, kClsctxAll, kIidIUnknown, reinterpret_cast<void**>(&pump)), kSOk);
  pump->Release();
  // Pump answers IUnknown but not IMalloc, so 1 of 2 slots succeeds and the call returns the
  // partial success code. Only the first slot then holds a reference to release.
  MultiQueryInterface asked[2] = {{&kIidIUnknown, nullptr, kSOk}, {&kIidIMalloc, nullptr, kSOk}};
  EXPECT_EQ(CoCreateInstanceEx(kPumpClass, nullptr, kClsctxAll, nullptr, 2, asked), MakeHresult(0x00080012u));
  ASSERT_NE(asked[0].object, nullptr);
  asked[0].object->Release();
  EXPECT_EQ(asked[1].result, kENoInterface);

  ASSERT_EQ(CoRevokeClassObject(cookie), kSOk);
  // The first revoke erased the entry, so the same cookie is now unknown.
  EXPECT_EQ(CoRevokeClassObject(cookie), kEInvalidArg);
  factory->Release();  // the last reference: the factory goes (ASan sees a leak otherwise)

  test::CapturedLog log;
  EXPECT_EQ(CoCreateInstance(kPumpClass, nullptr, kClsctxAll, kIidIUnknown, reinterpret_cast<void**>(&pump)),
            kRegdbEClassNotReg);
  // `pump` still held the address of the released object before this call; the failed creation
  // must have cleared it.
  EXPECT_EQ(pump, nullptr);
  EXPECT_TRUE(log.Contains(u"COM: class {12345678-9ABC-DEF0-1122-334455667788} is not registered in this process"));
}

TEST(ComRuntime, ARemoteServerIsRefusedWithALogLine) {
  test::CapturedLog log;
  ServerInfo server;
  server.name = u"plant-server";
  void* object = reinterpret_cast<void*>(1);
  // The class is not registered in this test, but the remote check comes before the table search,
  // so the log names the computer and not a missing class.
  EXPECT_EQ(CoGetClassObject(kPumpClass, kClsctxRemoteServer, &server, kIidIClassFactory, &object),
            kRegdbEClassNotReg);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(log.Contains(u"on computer \"plant-server\": there are no remote servers on this system"));
}

TEST(ComRuntime, ProgIdsAreReadFromTheRegistryStore) {
  test::TempFolder folder;
  RegistryStore registry(folder.path() / "registry.txt");
  registry.SetString(u"HKEY_CLASSES_ROOT\\Plant.Pump.1\\CLSID", u"", u"{12345678-9ABC-DEF0-1122-334455667788}");
  registry.SetString(u"HKEY_CLASSES_ROOT\\Plant.Broken\\CLSID", u"", u"12345678-9ABC");
  SetClassesRegistry(&registry);
  CLSID clsid;
  // The key was written as Plant.Pump.1. CLSIDFromProgID passes the name on unchanged, so it is
  // the store that ignores case.
  EXPECT_EQ(CLSIDFromProgID(u"plant.pump.1", &clsid), kSOk);
  EXPECT_EQ(clsid, kPumpClass);
  EXPECT_EQ(CLSIDFromProgID(u"Plant.Unknown", &clsid), kCoEClassString);
  // This key exists but its text is no GUID; the parser's error is the same code as for an unknown
  // ProgID.
  EXPECT_EQ(CLSIDFromProgID(u"Plant.Broken", &clsid), kCoEClassString);
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), kEPointer);
  // The store is a local of this test while the class table lives on, so the pointer must be
  // cleared before the store is destroyed.
  SetClassesRegistry(nullptr);
  EXPECT_EQ(CLSIDFromProgID(u"Plant.Pump.1", &clsid), kCoEClassString);
}

TEST(ComRuntime, GuidTexts) {
  char16_t text[39];
  EXPECT_EQ(StringFromGUID2(kPumpClass, text, 39), 39);
  EXPECT_EQ(std::u16string_view(text), u"{12345678-9ABC-DEF0-1122-334455667788}");
  // The text needs 38 characters and a terminator, so a buffer of 38 is one short and gives 0.
  EXPECT_EQ(StringFromGUID2(kPumpClass, text, 38), 0);
  CLSID read;
  EXPECT_EQ(CLSIDFromString(u"{12345678-9abc-def0-1122-334455667788}", &read), kSOk);
  EXPECT_EQ(IsEqualGUID(read, kPumpClass), 1);
  // In turn: empty text, no braces, a last digit that is not hexadecimal, and a plus sign in place
  // of a hyphen.
  for (const char16_t* bad : {u"", u"12345678-9ABC-DEF0-1122-334455667788", u"{12345678-9ABC-DEF0-1122-33445566778G}",
                              u"{12345678-9ABC-DEF0-1122+334455667788}"}) {
    EXPECT_EQ(CLSIDFromString(bad, &read), kCoEClassString);
  }
  EXPECT_EQ(CLSIDFromString(nullptr, &read), kEPointer);
  GUID first;
  GUID second;
  ASSERT_EQ(CoCreateGuid(&first), kSOk);
  ASSERT_EQ(CoCreateGuid(&second), kSOk);
  EXPECT_NE(first, second);
  // The top four bits of Data3 hold the GUID version, and 4 means random: 0x4ABC >> 12 is 4.
  EXPECT_EQ(first.Data3 >> 12, 4);
}

TEST(ComRuntimeConcurrency, EachThreadInitialisesOnceInOneModel) {
  // A thread of its own starts with no apartment and leaves the test runner's thread as it was.
  std::thread worker([] {
    EXPECT_EQ(CoInitializeEx(nullptr, kCoinitMultithreaded), kSOk);
    EXPECT_EQ(CoInitializeEx(nullptr, kCoinitMultithreaded), kSFalse);
    EXPECT_EQ(CoInitialize(nullptr), kRpcEChangedMode);
    // Two calls succeeded, S_FALSE included, so two must be undone. The refused CoInitialize adds
    // nothing to balance.
    CoUninitialize();
    CoUninitialize();
    // Fully uninitialised, the thread may choose again.
    EXPECT_EQ(CoInitialize(nullptr), kSOk);
    CoUninitialize();
  });
  worker.join();
}

TEST(ComRuntime, TheBuiltInOle32FillsTheEntryTable) {
  // The module must be registered before the load, which looks the entries up in it by name.
  RegisterOle32Module();
  Ole32Functions table;
  Ole32Library library;
  LoadOle32Functions(table, library);
  IMalloc* allocator = nullptr;
  ASSERT_EQ(table.CoGetMalloc(1, &allocator), kSOk);
  void* block = table.CoTaskMemAlloc(16);
  // The block came from CoTaskMemAlloc, yet the IMalloc knows it: both entries use one allocator.
  EXPECT_EQ(allocator->DidAlloc(block), 1);
  table.CoTaskMemFree(block);
  EXPECT_EQ(CallStartupCoInitializeSecurity(table), kSOk);
  FileTime now;
  EXPECT_EQ(table.CoFileTimeNow(&now), kSOk);
  EXPECT_GT(now.ticks, 0u);
  EXPECT_EQ(table.IsEqualGUID(kPumpClass, kPumpClass), 1);
  // The marshalling entries keep their fallbacks.
  EXPECT_EQ(table.WdtpInterfacePointer_UserSize, &Ole32Fallback<WdtpUserSizeFunction>::ReturnZero);
  // Built-in modules are process-wide; removing this one keeps it from reaching later tests.
  UnregisterBuiltinModule(u"ole32.dll");
}

}  // namespace
}  // namespace zorvik
