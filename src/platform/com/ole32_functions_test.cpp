/*
 * Checks that each slot of the table gets the library's export or its own fallback, and that the
 * library is loaded once at most. kEntries ties every slot to its name and expected fallback, and
 * two tests walk it comparing addresses. Exports come from built-in modules that a test registers
 * and removes again, so that the next test does not see them. One test uses the process-wide
 * table, which is filled once per process; the others make their own table and library.
 */
#include "platform/com/ole32_functions.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace zorvik {
namespace {

// Distinct addresses that stand for exports; they are compared, never called.
char g_exports[22];

// The slots have different function types, so they are compared as void*. `slot` takes the table
// as an argument, which lets one list serve both the process-wide table and local ones.
struct Entry {
  const char* name;
  void* (*slot)(const Ole32Functions&);
  void* fallback;
};

// The name serves as the export's text and as the member. Removing the pointer from the member's
// type gives the signature that selects the Ole32Fallback instantiation, so the address is the one
// the slot's default has: CoCreateGuid with ReturnFail gives
// &Ole32Fallback<CoCreateGuidFunction>::ReturnFail.
#define OLE32_ENTRY(Name, Fallback)                                                        \
  Entry {                                                                                  \
    #Name, [](const Ole32Functions& table) { return reinterpret_cast<void*>(table.Name); }, \
        reinterpret_cast<void*>(                                                            \
            &Ole32Fallback<std::remove_pointer_t<decltype(Ole32Functions::Name)>>::Fallback)  \
  }

// The table in its order, with the fallback each entry must get.
const Entry kEntries[] = {
    OLE32_ENTRY(CoCreateGuid, ReturnFail),
    OLE32_ENTRY(WdtpInterfacePointer_UserUnmarshal, ReturnZero),
    OLE32_ENTRY(WdtpInterfacePointer_UserSize, ReturnZero),
    OLE32_ENTRY(WdtpInterfacePointer_UserMarshal, ReturnZero),
    OLE32_ENTRY(WdtpInterfacePointer_UserFree, DoNothing),
    OLE32_ENTRY(StringFromGUID2, ReturnZero),
    OLE32_ENTRY(IsEqualGUID, ReturnZero),
    OLE32_ENTRY(CoUninitialize, DoNothing),
    OLE32_ENTRY(CLSIDFromProgID, ReturnFail),
    OLE32_ENTRY(CoTaskMemRealloc, ReturnZero),
    OLE32_ENTRY(CoTaskMemAlloc, ReturnZero),
    OLE32_ENTRY(CoTaskMemFree, DoNothing),
    OLE32_ENTRY(CoGetClassObject, ReturnFail),
    OLE32_ENTRY(CoCreateInstanceEx, ReturnFail),
    OLE32_ENTRY(CoInitializeSecurity, ReturnFail),
    OLE32_ENTRY(CoCreateInstance, ReturnFail),
    OLE32_ENTRY(CoRevokeClassObject, ReturnFail),
    OLE32_ENTRY(CoRegisterClassObject, ReturnFail),
    OLE32_ENTRY(CoFileTimeNow, ReturnFail),
    OLE32_ENTRY(CoGetMalloc, ReturnFail),
    OLE32_ENTRY(CoInitializeEx, ReturnFail),
    OLE32_ENTRY(CoInitialize, ReturnFail),
};

// Needs a process in which no module named ole32.dll was present at the first fill, since the
// shared table is never filled again.
TEST(Ole32Functions, WithoutTheLibraryEveryEntryHoldsItsFallbackAndNoLoadIsRetried) {
  LoadOle32Functions();
  const Ole32Functions& table = Ole32();
  EXPECT_EQ(table.loaded, 1u);
  for (const Entry& entry : kEntries) EXPECT_EQ(entry.slot(table), entry.fallback) << entry.name;
  EXPECT_EQ(table.CoInitialize(nullptr), kEFail);
  EXPECT_EQ(table.CoTaskMemAlloc(64), nullptr);
  // These two fallbacks return nothing; that the calls come back is the whole check.
  table.CoTaskMemFree(nullptr);
  table.CoUninitialize();
  EXPECT_EQ(CallStartupCoInitializeSecurity(), kEFail);

  // A library that turns up later is not looked at again.
  RegisterBuiltinModule(u"ole32.dll", {{"CoInitialize", &g_exports[0]}});
  // The loaded flag is already 1, so this returns before the library is asked for anything.
  LoadOle32Functions();
  // Index 21 is CoInitialize, the last of the 22 entries. A second fill would have put the address
  // of g_exports[0] here.
  EXPECT_EQ(reinterpret_cast<void*>(Ole32().CoInitialize), kEntries[21].fallback);
  UnregisterBuiltinModule(u"ole32.dll");
}

TEST(Ole32Functions, LibraryLoadIsAttemptedOnceAlsoWhenItFails) {
  int loads = 0;
  // Counts the loads and returns a null module, as for a library that is not there.
  Ole32Library library([&](std::u16string_view name) {
    EXPECT_EQ(name, u"ole32.dll");
    ++loads;
    return std::unique_ptr<LoadedModule>();
  });
  Ole32Functions first, second;
  LoadOle32Functions(first, library);
  LoadOle32Functions(first, library);
  // `first` is stopped by its own flag on the repeated call, but `second` is still unfilled and
  // looks up every export again. That the count stays at 1 is therefore due to the library
  // remembering its failed attempt.
  LoadOle32Functions(second, library);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(second.loaded, 1u);
  // Two equal GUIDs give 0 because the slot holds ReturnZero, which compares nothing.
  EXPECT_EQ(second.IsEqualGUID(GUID{}, GUID{}), 0);
}

TEST(Ole32Functions, OnlyTheMissingExportGetsItsFallback) {
  ModuleEntries exports;
  // Every name gets an address of its own, so a slot bound to another entry's name would show up
  // as a mismatch.
  for (std::size_t i = 0; i < std::size(kEntries); ++i) exports[kEntries[i].name] = &g_exports[i];
  exports.erase("CoInitializeSecurity");
  RegisterBuiltinModule(u"ole32.dll", exports);
  Ole32Library library;
  Ole32Functions table;
  LoadOle32Functions(table, library);
  // The table already holds the addresses, and they are only compared, so the module can go before
  // the checks.
  UnregisterBuiltinModule(u"ole32.dll");

  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    const bool missing = std::string_view(kEntries[i].name) == "CoInitializeSecurity";
    EXPECT_EQ(kEntries[i].slot(table), missing ? kEntries[i].fallback : &g_exports[i])
        << kEntries[i].name;
  }
}

// The fields follow the parameter order of the call, which the brace assignment in
// RecordSecurityCall relies on.
struct SecurityCall {
  SecurityDescriptor* descriptor;
  std::int32_t serviceCount;
  AuthenticationService* services;
  void* reserved1;
  std::uint32_t authenticationLevel;
  std::uint32_t impersonationLevel;
  void* authenticationList;
  std::uint32_t capabilities;
  void* reserved3;
} g_securityCall;

// Must keep the exact signature of CoInitializeSecurityFunction: it is registered as a void* and
// called through the slot's type, so the compiler would not notice a difference.
HRESULT RecordSecurityCall(SecurityDescriptor* descriptor, std::int32_t serviceCount,
                           AuthenticationService* services, void* reserved1,
                           std::uint32_t authenticationLevel, std::uint32_t impersonationLevel,
                           void* authenticationList, std::uint32_t capabilities,
                           void* reserved3) {
  g_securityCall = {descriptor, serviceCount, services, reserved1, authenticationLevel,
                    impersonationLevel, authenticationList, capabilities, reserved3};
  return kSOk;
}

TEST(Ole32Functions, StartupSecurityCallPassesNoAuthenticationAndImpersonation) {
  // Registered in upper case but looked up and removed in lower case, so the test also needs
  // module names to match without regard to case.
  RegisterBuiltinModule(u"OLE32.DLL",
                        {{"CoInitializeSecurity", reinterpret_cast<void*>(&RecordSecurityCall)}});
  Ole32Library library;
  Ole32Functions table;
  LoadOle32Functions(table, library);
  UnregisterBuiltinModule(u"ole32.dll");

  g_securityCall = {};
  // Starts as a non-null pointer, so the null found afterwards must have come from the call.
  g_securityCall.descriptor = reinterpret_cast<SecurityDescriptor*>(&g_securityCall);
  EXPECT_EQ(CallStartupCoInitializeSecurity(table), kSOk);
  EXPECT_EQ(g_securityCall.descriptor, nullptr);
  EXPECT_EQ(g_securityCall.serviceCount, -1);
  EXPECT_EQ(g_securityCall.services, nullptr);
  EXPECT_EQ(g_securityCall.reserved1, nullptr);
  // Written as numbers, not as the constants the call uses, so a changed constant would be
  // noticed.
  EXPECT_EQ(g_securityCall.authenticationLevel, 1u);
  EXPECT_EQ(g_securityCall.impersonationLevel, 3u);
  EXPECT_EQ(g_securityCall.authenticationList, nullptr);
  EXPECT_EQ(g_securityCall.capabilities, 0u);
  EXPECT_EQ(g_securityCall.reserved3, nullptr);
  EXPECT_EQ(table.CoInitialize(nullptr), kEFail) << "the other entries keep their fallbacks";
}

}  // namespace
}  // namespace zorvik
