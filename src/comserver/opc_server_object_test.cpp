/*
 * Drives one OPC server object through its COM interfaces and compares results, out values and
 * reference counts with what a client should see. The fixture makes the server through its class
 * factory, and the tear-down expects an empty server list, the old object count and the old number
 * of live task-memory blocks. A test therefore has to give back the groups, enumerators and texts
 * it receives, or it fails at its end. Calls go through server_, while Object() and the
 * process-wide OpcServer() record show or preset the state behind them.
 */
#include "comserver/opc_server_object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "comserver/opc_group_object.h"
#include "comserver/opc_group_test_support.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_task.h"
#include "platform/com/connection_point.h"
#include "platform/com/task_memory.h"
#include "platform/win/clock.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Ask;
using test::kIidOpcServer;

// A client's shutdown sink; `refuse` makes it answer no interface but IUnknown.
class ShutdownSink final : public ComObject, public ComPart<IOPCShutdown> {
 public:
  // The one AddInterface entry decides what QueryInterface finds. A refusing sink is still a valid
  // IUnknown, so a connection point gets as far as asking it for IOPCShutdown and has to handle
  // the refusal.
  explicit ShutdownSink(bool refuse) : ComPart<IOPCShutdown>(this) {
    AddInterface(refuse ? kIidIUnknown : InterfaceId<IOPCShutdown>::value, static_cast<IOPCShutdown*>(this));
  }
  HRESULT ShutdownRequest(const char16_t*) override { return kSOk; }
};

class OpcServerObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    // The record is shared by the whole process, and the rate test leaves a period of 0 in it, so
    // the period is set again before each test.
    OpcServer().period = 200;
    // Both baselines are read before the server is created, because TearDown compares them with
    // the state after the server has gone.
    blocks_ = TaskMemoryLiveBlocks();
    objects_ = OpcServer().serverObjectCount.load();
    // The fixture's own reference keeps the factory alive until TearDown, as the factory deletes
    // itself on its last Release.
    factory_->AddRef();
    ASSERT_EQ(factory_->CreateInstance(nullptr, kIidOpcServer, reinterpret_cast<void**>(&server_)), kSOk);
  }
  void TearDown() override {
    // The pointer is null when creation failed or when the test has released the server itself.
    if (server_ != nullptr) server_->Release();
    factory_->Release();
    EXPECT_TRUE(ServerObjects().empty());
    EXPECT_EQ(OpcServer().serverObjectCount.load(), objects_);
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_);
  }

  // Takes the last entry of the process-wide list, which is the fixture's server while no second
  // one exists. The list must not be empty, so this is called only while server_ is alive.
  COPCServerObject& Object() const { return *ServerObjects().back(); }

  // What one AddGroup call gave back. A non-null group carries a reference that the test must
  // release; the server goes on listing the group under its handle after that, until RemoveGroup
  // or its own end.
  struct Added {
    HRESULT result;
    IUnknown* group = nullptr;
    OPCHANDLE handle = 0;
    std::uint32_t revised = 0;
  };
  // Fixes the arguments that most tests don't vary: active, client handle 7, no time bias or
  // deadband, locale 1033. The default rate of 1000 is a multiple of the 200 ms period, so it is
  // taken unchanged and the result is plain kSOk.
  Added AddGroup(const char16_t* name, std::uint32_t rate = 1000, const IID& iid = kIidIUnknown) {
    Added added;
    added.result = server_->AddGroup(name, 1, rate, 7, nullptr, nullptr, 1033, &added.handle, &added.revised, iid,
                                     &added.group);
    return added;
  }
  // Reads one name at a time until Next stops answering kSOk. The result of CreateGroupEnumerator
  // is left unchecked because a scope without groups answers kSFalse and still delivers an
  // enumerator, whose first Next ends the loop. Each name is task memory of the caller, so it is
  // copied and then freed.
  std::vector<std::u16string> GroupNames(OPCENUMSCOPE scope = OPC_ENUM_ALL) {
    IUnknown* made = nullptr;
    server_->CreateGroupEnumerator(scope, InterfaceId<IEnumString>::value, &made);
    std::vector<std::u16string> names;
    auto* enumerator = reinterpret_cast<IEnumString*>(made);
    char16_t* name = nullptr;
    std::uint32_t fetched = 0;
    while (enumerator->Next(1, &name, &fetched) == kSOk) {
      names.emplace_back(name);
      CoTaskMemFree(name);
    }
    enumerator->Release();
    return names;
  }

  COPCServerClassFactory* factory_ = new COPCServerClassFactory();
  IOPCServer* server_ = nullptr;
  std::size_t blocks_ = 0;
  int objects_ = 0;
};

TEST_F(OpcServerObjectTest, GetStatusReportsTheRecordAndEndsTheQuarantine) {
  OpcServer().startTime = 0x01DB'0000'1234'5678ULL;
  Added a = AddGroup(u"A");
  // A non-zero tick is planted after the group was added, so the 0 read below can only come from
  // GetStatus.
  Object().m_quarantineTick = 1234;
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server_->GetStatus(&status), kSOk);
  EXPECT_EQ(Object().m_quarantineTick, 0u);
  EXPECT_EQ(status->ftStartTime.ticks, 0x01DB'0000'1234'5678ULL);
  EXPECT_NE(status->ftLastUpdateTime.ticks, 0u);
  EXPECT_GE(status->ftCurrentTime.ticks, status->ftLastUpdateTime.ticks);
  EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(status->dwGroupCount, 1u);
  EXPECT_EQ(status->dwBandWidth, 0u);
  EXPECT_EQ(status->wMajorVersion, 6);
  EXPECT_EQ(status->wMinorVersion, 1);
  EXPECT_EQ(status->wBuildNumber, 1012);
  EXPECT_EQ(status->wReserved, 42);
  EXPECT_EQ(std::u16string(status->szVendorInfo), u"Vantor Scada OPC Server v6.10");
  // The vendor text is an allocation of its own, reached through the status block. It is freed
  // first, since its pointer can't be read once the block is gone.
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  EXPECT_EQ(server_->GetStatus(nullptr), kEInvalidArg);
  a.group->Release();
}

TEST_F(OpcServerObjectTest, GroupNamesAreUniqueUntilTheClientLetsGoOfAGroup) {
  Added first = AddGroup(u"Line 1");
  ASSERT_EQ(first.result, kSOk);
  // The refused duplicate makes no group: the out pointer stays null and the test has nothing to
  // release for it.
  Added twin = AddGroup(u"Line 1");
  EXPECT_EQ(twin.result, OPC_E_DUPLICATENAME);
  EXPECT_EQ(twin.group, nullptr);

  IUnknown* found = nullptr;
  // The lookup gives the same IUnknown pointer as AddGroup did, with a further reference that has
  // to be released separately.
  ASSERT_EQ(server_->GetGroupByName(u"Line 1", kIidIUnknown, &found), kSOk);
  EXPECT_EQ(found, first.group);
  found->Release();
  // Names match by exact case, and an empty or null name matches nothing. On the first pass
  // `found` still holds the group released just above, so the null check shows that a failed
  // lookup clears the out pointer.
  for (const char16_t* name : {u"line 1", u"", static_cast<const char16_t*>(nullptr)}) {
    EXPECT_EQ(server_->GetGroupByName(name, kIidIUnknown, &found), kEInvalidArg);
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_EQ(server_->GetGroupByName(u"Line 1", kIidIUnknown, nullptr), kEInvalidArg);
  // The name is known here, so the failure comes from the interface asked of the group and not
  // from the lookup.
  EXPECT_EQ(server_->GetGroupByName(u"Line 1", kIidOpcServer, &found), kENoInterface);

  // The client lets go: the server still holds the group, nameless, and the name is free.
  first.group->Release();
  EXPECT_EQ(GroupNames(), (std::vector<std::u16string>{u""}));
  EXPECT_EQ(server_->GetGroupByName(u"Line 1", kIidIUnknown, &found), kEInvalidArg);
  // The freed name goes to a new group with a handle of its own. The list keeps the order of
  // adding, so the nameless first group comes before it.
  Added again = AddGroup(u"Line 1");
  EXPECT_EQ(again.result, kSOk);
  EXPECT_NE(again.handle, first.handle);
  EXPECT_EQ(GroupNames(), (std::vector<std::u16string>{u"", u"Line 1"}));
  again.group->Release();
}

// A rate is raised to the next multiple of the period, and 0 becomes one whole period. When the
// stored rate differs from the requested one, AddGroup still succeeds but answers
// OPC_S_UNSUPPORTEDRATE: with a period of 200, 250 is stored as 400, while 400 passes unchanged
// with kSOk. A period of 0 switches the rounding off.
TEST_F(OpcServerObjectTest, TheRateRuleRoundsUpToThePeriod) {
  // Rounding 0xFFFFFFFF up would give 4294967400, which doesn't fit in 32 bits. The expected value
  // is the largest multiple that does: 21474836 * 200 = 4294967200.
  const struct {
    int period;
    std::uint32_t requested;
    std::uint32_t stored;
    HRESULT result;
  } cases[] = {
      {200, 0, 200, OPC_S_UNSUPPORTEDRATE},          {200, 250, 400, OPC_S_UNSUPPORTEDRATE},
      {200, 400, 400, kSOk},                         {200, 1, 200, OPC_S_UNSUPPORTEDRATE},
      {200, 0xFFFFFFFF, 4294967200u, OPC_S_UNSUPPORTEDRATE},
      {0, 250, 250, kSOk},                           {0, 0, 0, kSOk},
  };
  for (const auto& test : cases) {
    OpcServer().period = test.period;
    Added added = AddGroup(u"G", test.requested);
    EXPECT_EQ(added.result, test.result) << test.period << " " << test.requested;
    EXPECT_EQ(added.revised, test.stored) << test.period << " " << test.requested;
    EXPECT_EQ(Object().FindGroup(added.handle)->m_updateRate, test.stored);
    // The client's reference goes first, otherwise the unforced removal would answer OPC_S_INUSE.
    // The next row then starts without a listed group.
    added.group->Release();
    EXPECT_EQ(server_->RemoveGroup(added.handle, 0), kSOk);
  }
}

// Bias and deadband are passed by pointer, where null would mean that the client sets none. The
// out pointer for the revised rate is null, which AddGroup accepts, although the rate of 400 is
// still checked against the period.
TEST_F(OpcServerObjectTest, AddGroupStoresTheClientsSettings) {
  std::int32_t bias = -60;
  float deadband = 12.5f;
  OPCHANDLE handle = 0;
  IUnknown* group = nullptr;
  ASSERT_EQ(server_->AddGroup(u"Set", 0, 400, 99, &bias, &deadband, 2048, &handle, nullptr, kIidIUnknown, &group),
            kSOk);
  // Refers to the server's own object, so its fields are read before the Release below: giving up
  // the client's reference would take the group's name away.
  const COPCGroupObject& made = *Object().FindGroup(handle);
  EXPECT_EQ(made.m_clientHandle, 99u);
  EXPECT_FALSE(made.m_active);
  EXPECT_EQ(made.m_timeBias, -60);
  EXPECT_EQ(made.m_percentDeadband, 12.5f);
  EXPECT_EQ(made.m_lcid, 2048u);
  EXPECT_EQ(made.Name(), u"Set");
  group->Release();
}

TEST_F(OpcServerObjectTest, RemoveGroupForcedUnforcedInUseAndUnknown) {
  // An unknown handle fails in the same way with and without force.
  EXPECT_EQ(server_->RemoveGroup(12345, 0), kEFail);
  EXPECT_EQ(server_->RemoveGroup(12345, 1), kEFail);

  // Unforced while the client holds the group: it stays listed, without its name.
  Added held = AddGroup(u"Held");
  // Planted to show that RemoveGroup resets the quarantine tick even when its answer is
  // OPC_S_INUSE.
  Object().m_quarantineTick = 5;
  EXPECT_EQ(server_->RemoveGroup(held.handle, 0), OPC_S_INUSE);
  EXPECT_EQ(Object().m_quarantineTick, 0u);
  EXPECT_EQ(Object().Groups().size(), 1u);
  EXPECT_EQ(GroupNames(), (std::vector<std::u16string>{u""}));
  // The handle stays valid after OPC_S_INUSE. Once the client has dropped its reference, the same
  // unforced call takes the group off the list.
  held.group->Release();
  EXPECT_EQ(server_->RemoveGroup(held.handle, 0), kSOk);
  EXPECT_TRUE(Object().Groups().empty());

  // Forced while held: the server lets go at once; the client's group lives on until released.
  Added forced = AddGroup(u"Forced");
  EXPECT_EQ(server_->RemoveGroup(forced.handle, 1), kSOk);
  EXPECT_TRUE(Object().Groups().empty());
  IUnknown* again = nullptr;
  ASSERT_EQ(forced.group->QueryInterface(kIidIUnknown, reinterpret_cast<void**>(&again)), kSOk);
  again->Release();
  forced.group->Release();

  // Forced on a group no client holds destroys it.
  Added idle = AddGroup(u"Idle");
  idle.group->Release();
  EXPECT_EQ(server_->RemoveGroup(idle.handle, 1), kSOk);
  // The handle went with the group, so a second removal is an unknown handle again.
  EXPECT_EQ(server_->RemoveGroup(idle.handle, 1), kEFail);
}

// A failed AddGroup must leave nothing behind, neither a listed group nor a pointer to release.
// This holds for an interface that a group doesn't offer and for a missing out pointer alike.
TEST_F(OpcServerObjectTest, AGroupThatRefusesTheInterfaceIsNotListed) {
  Added refused = AddGroup(u"No", 1000, kIidOpcServer);
  EXPECT_EQ(refused.result, kENoInterface);
  EXPECT_EQ(refused.group, nullptr);
  EXPECT_TRUE(Object().Groups().empty());
  // The pointers for the handle and for the group are both required, so each is left out once. The
  // null revised-rate pointer isn't the cause, as AddGroup accepts that one.
  EXPECT_EQ(server_->AddGroup(u"No", 1, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, kIidIUnknown, &refused.group),
            kEInvalidArg);
  EXPECT_EQ(server_->AddGroup(u"No", 1, 0, 0, nullptr, nullptr, 0, &refused.handle, nullptr, kIidIUnknown, nullptr),
            kEInvalidArg);
  EXPECT_TRUE(Object().Groups().empty());
}

// Scopes 1 to 3 are private, public and all connections, and 4 to 6 the same for groups; 0 and 7
// lie outside the range. The two groups count as private, so 1, 3, 4 and 6 list them. The other
// scopes give no error but an empty enumerator together with kSFalse.
TEST_F(OpcServerObjectTest, GroupEnumeratorsListTheGroupsForPrivateAndAllScopesOnly) {
  Added a = AddGroup(u"A");
  Added b = AddGroup(u"B");
  const struct {
    std::uint32_t scope;
    bool listed;
  } scopes[] = {{1, true}, {2, false}, {3, true}, {4, true}, {5, false}, {6, true}, {0, false}, {7, false}};
  for (const auto& test : scopes) {
    const auto scope = static_cast<OPCENUMSCOPE>(test.scope);
    IUnknown* made = nullptr;
    EXPECT_EQ(server_->CreateGroupEnumerator(scope, InterfaceId<IEnumUnknown>::value, &made),
              test.listed ? kSOk : kSFalse);
    auto* groups = reinterpret_cast<IEnumUnknown*>(made);
    IUnknown* listed[3] = {};
    // Starts at 9 so that the 0 of an empty enumerator is seen to be written by Next.
    std::uint32_t fetched = 9;
    // Three are asked for and at most two exist, so the answer is kSFalse even when groups are
    // delivered; `fetched` tells how many slots are filled.
    EXPECT_EQ(groups->Next(3, listed, &fetched), kSFalse);
    EXPECT_EQ(fetched, test.listed ? 2u : 0u) << test.scope;
    if (test.listed) {
      EXPECT_EQ(listed[0], a.group);
      EXPECT_EQ(listed[1], b.group);
    }
    // Next adds a reference for each group it delivers. Slots it didn't fill are still null from
    // the initialisation.
    for (IUnknown* group : listed)
      if (group != nullptr) group->Release();
    groups->Release();
    EXPECT_EQ(GroupNames(scope), test.listed ? (std::vector<std::u16string>{u"A", u"B"}) : std::vector<std::u16string>{});
  }
  IUnknown* made = nullptr;
  EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, kIidOpcServer, &made), kENoInterface);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, InterfaceId<IEnumString>::value, nullptr), kEInvalidArg);
  a.group->Release();
  b.group->Release();
}

TEST_F(OpcServerObjectTest, EnumeratorsStepSkipResetAndClone) {
  std::vector<Added> groups;
  for (const char16_t* name : {u"G1", u"G2", u"G3"}) groups.push_back(AddGroup(name));
  IUnknown* made = nullptr;
  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL, InterfaceId<IEnumString>::value, &made), kSOk);
  auto* names = reinterpret_cast<IEnumString*>(made);
  char16_t* got[3] = {};
  std::uint32_t fetched = 0;
  // Copies and frees just the first `fetched` entries. Later slots of `got` may still hold
  // pointers that an earlier call has freed, so they must not be touched.
  const auto take = [&](std::uint32_t count) {
    std::vector<std::u16string> texts;
    const HRESULT result = names->Next(count, got, &fetched);
    for (std::uint32_t i = 0; i < fetched; ++i) {
      texts.emplace_back(got[i]);
      CoTaskMemFree(got[i]);
    }
    return std::make_pair(result, texts);
  };
  // With three names taken two at a time, a full batch answers kSOk, the short batch with G3
  // kSFalse, and a read at the end kSFalse with nothing fetched.
  EXPECT_EQ(take(2), std::make_pair(kSOk, std::vector<std::u16string>{u"G1", u"G2"}));
  EXPECT_EQ(take(2), std::make_pair(kSFalse, std::vector<std::u16string>{u"G3"}));
  EXPECT_EQ(take(1), std::make_pair(kSFalse, std::vector<std::u16string>{}));
  EXPECT_EQ(names->Reset(), kSOk);
  EXPECT_EQ(names->Skip(0xFFFFFFFFu), kSFalse);  // would wrap the position: not moved
  EXPECT_EQ(names->Skip(3), kSFalse);            // reaches the end: not moved
  // A skip succeeds only if a name is left at the new position. From position 1 of 3, Skip(2)
  // would land on 3 and is refused, so the position stays 1 and the clone starts at G2.
  EXPECT_EQ(names->Skip(1), kSOk);
  EXPECT_EQ(names->Skip(2), kSFalse);
  IEnumString* copy = nullptr;
  ASSERT_EQ(names->Clone(&copy), kSOk);
  EXPECT_EQ(take(1), std::make_pair(kSOk, std::vector<std::u16string>{u"G2"}));
  ASSERT_EQ(copy->Next(1, got, nullptr), kSOk);  // the clone kept the position
  EXPECT_EQ(std::u16string(got[0]), u"G2");
  CoTaskMemFree(got[0]);
  // The count pointer may be null only when one element is asked for, since a caller asking for
  // two couldn't tell how many it got.
  EXPECT_EQ(copy->Next(2, got, nullptr), kEPointer);
  EXPECT_EQ(copy->Next(1, nullptr, &fetched), kEInvalidArg);
  EXPECT_EQ(copy->Clone(nullptr), kEInvalidArg);
  void* asked = nullptr;
  EXPECT_EQ(copy->QueryInterface(InterfaceId<IEnumUnknown>::value, &asked), kENoInterface);
  copy->Release();
  names->Release();

  // An empty enumerator skips nothing.
  ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_PUBLIC, InterfaceId<IEnumString>::value, &made), kSFalse);
  names = reinterpret_cast<IEnumString*>(made);
  // By the same rule as above, position 0 is already the end of an empty list, so even a skip by 0
  // is refused.
  EXPECT_EQ(names->Skip(0), kSFalse);
  names->Release();
  for (Added& group : groups) group.group->Release();
}

TEST_F(OpcServerObjectTest, LocaleIds) {
  LCID lcid = 0;
  ASSERT_EQ(Ask<IOPCCommon>(server_)->GetLocaleID(&lcid), kSOk);
  EXPECT_EQ(lcid, 2048u);
  server_->Release();  // the reference Ask took
  IOPCCommon* common = Ask<IOPCCommon>(server_);
  // Setting 0 stores 2048, the value a new server starts with. 1033 is set in between so that each
  // return to 2048 is a visible change, and the refused 1031 must leave the stored value as it
  // was.
  const struct {
    LCID set;
    HRESULT result;
    LCID stored;
  } cases[] = {{1033, kSOk, 1033}, {0, kSOk, 2048}, {1033, kSOk, 1033}, {2048, kSOk, 2048}, {1031, kEInvalidArg, 2048}};
  for (const auto& test : cases) {
    EXPECT_EQ(common->SetLocaleID(test.set), test.result) << test.set;
    ASSERT_EQ(common->GetLocaleID(&lcid), kSOk);
    EXPECT_EQ(lcid, test.stored) << test.set;
  }
  // The list offers 1033 alone, although SetLocaleID takes 0 and 2048 as well. The array is task
  // memory that the client frees.
  std::uint32_t count = 0;
  LCID* available = nullptr;
  ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &available), kSOk);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(available[0], 1033u);
  CoTaskMemFree(available);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(nullptr, &available), kEInvalidArg);
  EXPECT_EQ(common->GetLocaleID(nullptr), kEInvalidArg);
  EXPECT_EQ(common->SetClientName(u"client"), kSOk);
  common->Release();
}

TEST_F(OpcServerObjectTest, ErrorTextsOfOpcCodesSystemCodesAndUnknownCodes) {
  // Both failure codes (0xC004....) and success codes (0x0004....) have texts. 0x80004005 gets the
  // system's text, which keeps its line break at the end, and a code without a text, such as
  // 0xC0040002, still succeeds with "Unknown error".
  const struct {
    std::uint32_t code;
    std::u16string_view text;
  } cases[] = {
      {0xC0040001, u"The value of the handle is invalid."},
      {0xC0040004, u"The server cannot convert the data between the requested data type and the canonical data type."},
      {0xC0040005, u"The requested operation cannot be done on a public group."},
      {0xC0040006, u"The Items AccessRights do not allow the operation."},
      {0xC0040007, u"The item is no longer available in the server address space."},
      {0xC0040008, u"The item definition doesn't conform to the server's syntax."},
      {0xC0040009, u"The filter string was not valid."},
      {0xC004000A, u"The item's access path is not known to the server."},
      {0xC004000B, u"The value was out of range."},
      {0xC004000C, u"Duplicate name not allowed."},
      {0x0004000D, u"The server does not support the requested data rate but will use the closest available rate."},
      {0x0004000E, u"A value passed to WRITE was accepted but the output was clamped."},
      {0x0004000F, u"The operation cannot be completed because the object still has references that exist."},
      {0xC0040010, u"The server's configuration file is an invalid format."},
      {0xC0040011, u"The server could not locate the requested object."},
      {0xC0040203, u"The server does not recognise the passed property ID."},
      {0x80004005, u"Unspecified error\r\n"},
      {0xC0040002, u"Unknown error"},
  };
  IOPCCommon* common = Ask<IOPCCommon>(server_);
  for (const auto& test : cases) {
    // The three accepted locales give the same English text: the locale is checked but doesn't
    // choose the language.
    for (LCID locale : {1033u, 2048u, 0u}) {
      char16_t* text = nullptr;
      ASSERT_EQ(server_->GetErrorString(MakeHresult(test.code), locale, &text), kSOk);
      EXPECT_EQ(std::u16string_view(text), test.text) << std::hex << test.code;
      CoTaskMemFree(text);
    }
    char16_t* text = nullptr;
    ASSERT_EQ(common->GetErrorString(MakeHresult(test.code), &text), kSOk);
    EXPECT_EQ(std::u16string_view(text), test.text);
    CoTaskMemFree(text);
  }
  char16_t* text = nullptr;
  // This code has a text under 1033, so the refusal is due to the locale 1031 alone.
  EXPECT_EQ(server_->GetErrorString(OPC_E_BADTYPE, 1031, &text), kEInvalidArg);
  EXPECT_EQ(server_->GetErrorString(OPC_E_BADTYPE, 1033, nullptr), kEInvalidArg);
  EXPECT_EQ(common->GetErrorString(OPC_E_BADTYPE, nullptr), kEInvalidArg);
  common->Release();
}

TEST_F(OpcServerObjectTest, ShutdownPointTakesOneSinkWithCookieOne) {
  auto* container = Ask<IConnectionPointContainer>(server_);
  ASSERT_NE(container, nullptr);
  IConnectionPoint* point = nullptr;
  // The server offers a connection point for shutdown only; data callbacks are connected at a
  // group.
  EXPECT_EQ(container->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kConnectENoConnection);
  EXPECT_EQ(point, nullptr);
  EXPECT_EQ(container->FindConnectionPoint(InterfaceId<IOPCShutdown>::value, nullptr), kEPointer);
  ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOPCShutdown>::value, &point), kSOk);
  IID iid;
  ASSERT_EQ(point->GetConnectionInterface(&iid), kSOk);
  EXPECT_EQ(iid, InterfaceId<IOPCShutdown>::value);

  auto* sink = new ShutdownSink(false);
  auto* refusing = new ShutdownSink(true);
  // The test keeps one reference to each sink, so a count of 2 further down means this one plus
  // the one held by the connection point.
  sink->AddRefObject();
  refusing->AddRefObject();
  std::uint32_t cookie = 0;
  // Each of the three refused calls must leave the point free, or the valid Advise after them
  // would run into the limit of one sink.
  EXPECT_EQ(point->Advise(static_cast<IOPCShutdown*>(refusing), &cookie), kConnectECannotConnect);
  EXPECT_EQ(point->Advise(nullptr, &cookie), kEPointer);
  EXPECT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink), nullptr), kEPointer);
  ASSERT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink), &cookie), kSOk);
  EXPECT_EQ(cookie, 1u);
  std::uint32_t second = 0;
  EXPECT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink), &second), kConnectEAdviseLimit);
  // The cookie is 1 whenever a sink is advised. Any other number, or 1 after the sink has gone,
  // finds no connection.
  EXPECT_EQ(point->Unadvise(2), kConnectENoConnection);
  EXPECT_EQ(point->Unadvise(1), kSOk);
  EXPECT_EQ(point->Unadvise(1), kConnectENoConnection);
  // A sink still advised when the server goes is released with it.
  ASSERT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink), &cookie), kSOk);
  EXPECT_EQ(sink->ReferenceCount(), 2u);
  // The point and the container are released first so that the server's Release below is the last
  // one and destroys it. The sink's count must then fall from 2 to 1.
  point->Release();
  container->Release();
  server_->Release();
  // Keeps TearDown from releasing the server a second time.
  server_ = nullptr;
  EXPECT_EQ(sink->ReferenceCount(), 1u);
  sink->ReleaseObject();
  refusing->ReleaseObject();
}

TEST_F(OpcServerObjectTest, QueryInterfaceAnswersTheServersInterfacesOnly) {
  const IID offered[] = {kIidIUnknown,
                         kIidOpcServer,
                         InterfaceId<IOPCCommon>::value,
                         InterfaceId<IPersist>::value,
                         InterfaceId<IPersistFile>::value,
                         InterfaceId<IConnectionPointContainer>::value,
                         InterfaceId<IEnumUnknown>::value,
                         InterfaceId<IOPCItemProperties>::value};
  for (const IID& iid : offered) {
    void* asked = nullptr;
    EXPECT_EQ(server_->QueryInterface(iid, &asked), kSOk);
    ASSERT_NE(asked, nullptr);
    // Each granted interface adds a reference, which is given back through the pointer just
    // received.
    static_cast<IUnknown*>(asked)->Release();
  }
  // Starts non-null to show that a refusal clears the out pointer. The interface asked for is one
  // that groups offer and the server doesn't.
  void* asked = reinterpret_cast<void*>(1);
  EXPECT_EQ(server_->QueryInterface(InterfaceId<IOPCItemMgt>::value, &asked), kENoInterface);
  EXPECT_EQ(asked, nullptr);
  EXPECT_EQ(server_->QueryInterface(kIidOpcServer, nullptr), kEInvalidArg);

  IPersistFile* file = Ask<IPersistFile>(server_);
  CLSID clsid;
  ASSERT_EQ(file->GetClassID(&clsid), kSOk);
  // The same id names the CLSID key under which the task registers the server.
  EXPECT_EQ(clsid, (CLSID{0xcd049e4b, 0x67fb, 0x4673, {0xbf, 0x09, 0x8d, 0x47, 0x89, 0x6e, 0x3d, 0x09}}));
  EXPECT_EQ(file->GetClassID(nullptr), kEInvalidArg);
  EXPECT_EQ(file->IsDirty(), kSOk);
  EXPECT_EQ(file->Save(u"x", 1), kSOk);
  file->Release();
}

TEST_F(OpcServerObjectTest, TheFactoryRefusesAggregationAndMissingInterfacesWithoutCountingAServer) {
  const int before = OpcServer().serverObjectCount.load();
  IUnknown* made = nullptr;
  // A non-null outer is refused before an object is made, so the server can serve as the outer
  // here without being used.
  EXPECT_EQ(factory_->CreateInstance(reinterpret_cast<IUnknown*>(server_), kIidIUnknown, reinterpret_cast<void**>(&made)),
            kClassENoAggregation);
  // Here an object is made and then deleted because it lacks the interface. It is counted and
  // listed only after QueryInterface succeeds, so count and list stay unchanged.
  EXPECT_EQ(factory_->CreateInstance(nullptr, InterfaceId<IOPCItemMgt>::value, reinterpret_cast<void**>(&made)),
            kENoInterface);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(OpcServer().serverObjectCount.load(), before);
  EXPECT_EQ(ServerObjects().size(), 1u);
  ASSERT_EQ(factory_->CreateInstance(nullptr, kIidIUnknown, reinterpret_cast<void**>(&made)), kSOk);
  EXPECT_EQ(OpcServer().serverObjectCount.load(), before + 1);
  made->Release();
  EXPECT_EQ(OpcServer().serverObjectCount.load(), before);

  // The count is compared with its value before the call because the record is shared: a non-zero
  // argument adds one and 0 takes one away.
  const int locks = OpcServer().serverLockCount.load();
  EXPECT_EQ(factory_->LockServer(1), kSOk);
  EXPECT_EQ(OpcServer().serverLockCount.load(), locks + 1);
  EXPECT_EQ(factory_->LockServer(0), kSOk);
  EXPECT_EQ(OpcServer().serverLockCount.load(), locks);
  void* asked = nullptr;
  EXPECT_EQ(factory_->QueryInterface(kIidOpcServer, &asked), kENoInterface);
  EXPECT_EQ(factory_->QueryInterface(kIidIClassFactory, nullptr), kEInvalidArg);
}

// An unnamed group's name comes from the time stamp taken before its second of waiting, on the
// process clock, which the test moves.
class OpcServerObjectConcurrency : public OpcServerObjectTest {};

TEST_F(OpcServerObjectConcurrency, UnnamedGroupsGetDifferentNames) {
  ManualClock clock(1000, std::chrono::system_clock::from_time_t(1'700'000'000));
  const ScopedClock scoped(clock);
  std::vector<Added> added;
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    // AddGroup sleeps on the manual clock, so it needs a thread of its own. The test waits until
    // that thread is asleep before moving the clock, since an earlier advance would not end the
    // sleep. The join lets just one thread at a time touch `added`.
    std::thread client([&] { added.push_back(AddGroup(name)); });
    clock.WaitForSleepers(1);
    clock.Advance(1000);
    client.join();
    EXPECT_EQ(added.back().result, kSOk);
  }
  const std::vector<std::u16string> names = GroupNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const std::u16string& name : names) EXPECT_EQ(name.rfind(u"UNNAMED_GROUP ", 0), 0u);
  // The number in the name is the low half of the file time read as a signed value, so it can be
  // negative. The second group starts a second later, which is 10,000,000 units of 100 ns, and so
  // gets another number.
  const std::int32_t low = static_cast<std::int32_t>(
      TimePointToFileTime(std::chrono::system_clock::from_time_t(1'700'000'000))->LowDateTime());
  EXPECT_EQ(names[0], u"UNNAMED_GROUP " + Utf8ToUtf16(std::to_string(low)));
  for (Added& group : added) group.group->Release();
}

}  // namespace
}  // namespace zorvik
