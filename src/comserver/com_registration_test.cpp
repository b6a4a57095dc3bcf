/*
 * Runs the registrations against a registry file private to the test and reads the entries back by
 * full path. The fixture supplies what the code under test takes from the application object: an
 * open registry and a COM allocator. The main test goes through both servers in order, then
 * repeats them to show that a second start changes nothing and that COM resolves the ProgIDs. The
 * last test uses an application without a registry, so it needs no fixture.
 */
#include "comserver/com_registration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/zorvik_app.h"
#include "platform/com/com_runtime.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/com/ole32_functions.h"
#include "platform/win/registry.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

class ComRegistrationTest : public CoreLibProjectTest {
 protected:
  // The allocator is stored in app_, so the registrations here take their text buffer through
  // IMalloc and not through CoTaskMemAlloc.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    RegisterOle32Module();
    LoadOle32Functions();
    app_.OpenRegistry();
    CoGetMalloc(1, &app_.m_comAllocator);
  }

  // An empty optional compares unequal to every string, so a missing value cannot pass for an
  // empty one.
  std::optional<std::u16string> Value(std::u16string_view key, std::u16string_view name) const {
    return app_.Registry()->GetString(u"HKEY_CLASSES_ROOT\\" + std::u16string(key), name);
  }

  // The registry file of OpenRegistry is the test's own.
  test::PrivateRuntimeFolder run_{temp_ / "run"};
  // Declared after run_, so it is built once the private folder exists and destroyed before the
  // folder object is.
  CZorvikApp app_;
};

// An empty name stands for the key's default value, which the registration writes by passing a
// null name.
struct Entry {
  std::u16string key;
  std::u16string name;
  std::u16string data;
};

TEST_F(ComRegistrationTest, BothServersWriteTheirEntriesAlikeAtEveryStart) {
  // Spelled as StringFromGUID2 writes it, in braces and capitals: the first field 0xcd049e4b
  // becomes CD049E4B, and the bytes 0xbf, 0x09 become BF09.
  const std::u16string opc = u"{CD049E4B-67FB-4673-BF09-8D47896E3D09}";
  const std::u16string ole = u"{6DF174E4-B556-4069-9FA2-7ACAA08A69F3}";
  const std::u16string command = QuotedModulePath();
  const Entry opcEntries[] = {
      {u"CLSID\\" + opc, u"", u"Vantor Scada OPC Server"},
      {u"CLSID\\" + opc + u"\\ProgID", u"", u"Vantor.Scada.OPC"},
      {u"CLSID\\" + opc + u"\\LocalServer32", u"", command},
      {u"CLSID\\" + opc, u"AppID", opc},
      {u"Vantor.Scada.OPC", u"", u"Vantor Scada OPC Server"},
      {u"Vantor.Scada.OPC\\CLSID", u"", opc},
      {u"Vantor.Scada.OPC\\OPC", u"", opc},
      {u"Vantor.Scada.OPC\\OPC\\Vendor", u"", u"."},
      {u"AppID\\" + opc, u"", u"Vantor Scada OPC Server"},
      {u"AppID\\" + opc, u"RunAs", u"Interactive User"},
  };
  // The same entries as above without the two OPC keys.
  const Entry oleEntries[] = {
      {u"CLSID\\" + ole, u"", u"Vantor OLE Server"},
      {u"CLSID\\" + ole + u"\\ProgID", u"", u"Vantor.OLE.Server"},
      {u"CLSID\\" + ole + u"\\LocalServer32", u"", command},
      {u"CLSID\\" + ole, u"AppID", ole},
      {u"Vantor.OLE.Server", u"", u"Vantor OLE Server"},
      {u"Vantor.OLE.Server\\CLSID", u"", ole},
      {u"AppID\\" + ole, u"", u"Vantor OLE Server"},
      {u"AppID\\" + ole, u"RunAs", u"Interactive User"},
  };
  // Taken before the first registration and compared at the end, so a class id buffer that was
  // never freed would show as an extra block.
  const std::size_t blocks = TaskMemoryLiveBlocks();
  // Two characters would be the bare quotation marks that QuotedModulePath gives when it cannot
  // read the program's link.
  ASSERT_GT(command.size(), 2u);
  EXPECT_EQ(command.front(), u'"');

  RegisterOpcServer(&app_);
  for (const Entry& entry : opcEntries) EXPECT_EQ(Value(entry.key, entry.name), entry.data) << Utf16ToUtf8(entry.key);
  // Has to be checked before the second server registers, as that call creates the key.
  EXPECT_FALSE(app_.Registry()->KeyExists(u"HKEY_CLASSES_ROOT\\Vantor.OLE.Server"));
  RegisterOleServer(&app_);
  for (const Entry& entry : oleEntries) EXPECT_EQ(Value(entry.key, entry.name), entry.data) << Utf16ToUtf8(entry.key);
  EXPECT_FALSE(app_.Registry()->KeyExists(u"HKEY_CLASSES_ROOT\\Vantor.OLE.Server\\OPC"));

  // The registry file is the same after a second start, and COM finds the class by its ProgID.
  const std::string once = test::ReadFileText(temp_ / "run" / "Registry.txt");
  // The whole file text is compared, so a duplicated or reordered entry would fail as well as a
  // changed one.
  RegisterOpcServer(&app_);
  RegisterOleServer(&app_);
  EXPECT_EQ(test::ReadFileText(temp_ / "run" / "Registry.txt"), once);
  CLSID found;
  ASSERT_EQ(CLSIDFromProgID(kOpcServerProgId, &found), kSOk);
  EXPECT_EQ(found, kClsidOpcServer);
  // The two class ids differ, so an id left in `found` by the first lookup cannot satisfy the
  // second check.
  ASSERT_EQ(CLSIDFromProgID(kOleServerProgId, &found), kSOk);
  EXPECT_EQ(found, kClsidOleServer);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

TEST(LocalServerCommand, APathWithBlanksIsQuotedOnceAndWhole) {
  EXPECT_EQ(LocalServerCommand(u"/opt/Vantor Run Time/bin/zorvik"), u"\"/opt/Vantor Run Time/bin/zorvik\"");
  EXPECT_EQ(LocalServerCommand(u"/usr/bin/zorvik"), u"\"/usr/bin/zorvik\"");
}

// Covers both early returns: no application object at all, and one whose registry was never
// opened.
TEST(ComRegistrationWithoutRegistry, WritesNothingAndDoesNotFail) {
  RegisterOpcServer(nullptr);
  CZorvikApp app;
  RegisterOpcServer(&app);
  RegisterOleServer(&app);
  EXPECT_EQ(app.Registry(), nullptr);
}

}  // namespace
}  // namespace zorvik
