/*
 * Exercises LoadModule along two routes: modules registered by name inside the process, and shared
 * objects on disk asked for by Windows-style names. The first test registers a function, loads it
 * under several spellings and takes the registration away again. The fixture's tests copy the C
 * math library into a temporary folder under chosen names, so a successful load can be proved by
 * calling "cos". Failures are checked by the null result and by the captured log text.
 */
#include "platform/win/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

int Answer() { return 42; }

TEST(ModuleLoader, BuiltinModuleIsFoundByFileNameWhateverTheFolderAndCase) {
  RegisterBuiltinModule(u"vcore.dll", {{"Answer", reinterpret_cast<void*>(&Answer)}});
  for (std::u16string_view name :
       {u"vcore.dll", u"VCORE.DLL", u"\\Windows\\VCore.dll", u"/opt/zorvik/bin/vcore.dll"}) {
    std::unique_ptr<LoadedModule> module = LoadModule(name);
    ASSERT_TRUE(module) << Utf16ToUtf8(name);
    EXPECT_TRUE(module->builtIn());
    auto* answer = module->GetEntryAs<int()>("Answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
  }
  std::unique_ptr<LoadedModule> module = LoadModule(u"vcore.dll");
  // The other spelling shows that removal ignores case too; the module loaded just before has to
  // outlive the registration.
  UnregisterBuiltinModule(u"VCORE.dll");
  EXPECT_NE(module->GetEntry("Answer"), nullptr) << "a loaded module keeps its entries";
  test::CapturedLog log;
  EXPECT_EQ(module->GetEntry("answer"), nullptr) << "entry names are exact";
  EXPECT_TRUE(log.Contains(u"has no entry point \"answer\""));
  EXPECT_EQ(LoadModule(u"vcore.dll"), nullptr);
}

class SharedObjectTest : public testing::Test {
 protected:
  // A real shared object under a name of our choosing: a copy of the C math library.
  void CopyMathLibrary(const std::string& name) {
    void* library = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    Dl_info info{};
    // dladdr leads from the address of "cos" back to the file it came from, so no library path is
    // fixed here; the copy is made before dlclose, while that name is still valid.
    ASSERT_NE(dladdr(dlsym(library, "cos"), &info), 0);
    fs::copy_file(info.dli_fname, m_folder.path() / name);
    dlclose(library);
  }
  std::u16string Path(std::u16string_view name) const { return m_folder.WindowsPath(name); }

  test::TempFolder m_folder;
};

TEST_F(SharedObjectTest, WindowsNamesFindTheSharedObject) {
  CopyMathLibrary("Mathlib.so");
  CopyMathLibrary("plain.so");
  CopyMathLibrary("exact.dll");
  // Both spellings of mathlib with .dll must reach Mathlib.so, "plain" must gain its extension,
  // and "exact.dll" exists as it is written.
  for (std::u16string_view name :
       {u"Mathlib.so", u"MATHLIB.DLL", u"mathlib.dll", u"plain", u"exact.dll"}) {
    std::unique_ptr<LoadedModule> module = LoadModule(Path(name));
    ASSERT_TRUE(module) << Utf16ToUtf8(name);
    EXPECT_FALSE(module->builtIn());
    auto* cosine = module->GetEntryAs<double(double)>("cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
  }
  // A bare name goes to the system loader's search.
  EXPECT_TRUE(LoadModule(u"libm.so.6"));
}

TEST_F(SharedObjectTest, MissingLibraryOrEntryGivesNullAndALogLine) {
  test::CapturedLog log;
  EXPECT_EQ(LoadModule(Path(u"KelMail.dll")), nullptr);
  EXPECT_TRUE(log.Contains(u"Cannot load module"));
  EXPECT_TRUE(log.Contains(u"KelMail.dll"));
  // A folder under the expected .so name: the name can be found, yet loading it must still fail.
  fs::create_directories(m_folder.path() / "NotALibrary.so");
  EXPECT_EQ(LoadModule(Path(u"NotALibrary.dll")), nullptr);

  CopyMathLibrary("VnDB.so");
  std::unique_ptr<LoadedModule> module = LoadModule(Path(u"VnDB.dll"));
  ASSERT_TRUE(module);
  EXPECT_EQ(module->GetEntry("VnDBOpen"), nullptr);
  EXPECT_TRUE(log.Contains(u"has no entry point \"VnDBOpen\""));
}

}  // namespace
}  // namespace zorvik
