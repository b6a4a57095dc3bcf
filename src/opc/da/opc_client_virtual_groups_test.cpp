// The virtual groups made from the tags' communication URLs: the scan, the group records and
// items, the dump file, the rescan; and the same against the fake OPC DA server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "opc/da/opc_client_fake_server_fixture.h"
#include "opc/da/opc_client_test_fixture.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

using Messages = std::vector<RecordingTask::Message>;
using GroupMap = std::map<std::u16string, std::vector<std::u16string>>;

// The tags of every test here: the fixture's own, then the test's.
void LoadTags(CoreLibrary& library, const fs::path& folder, const std::string& tags) {
  // The tag list is written anew as a whole, so a second call within a test replaces the earlier
  // tags instead of adding to them. The restart tests rely on this to make tags and servers appear
  // and vanish.
  WriteFileText(folder / "Database" / "tagl.txt", kOpcTestTags + tags);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(library.LoadTagList(folder / "Database" / "tagl.txt"));
}

// "<prefix><n> Integer comm.url=OPC/<server>/Dev.<n>" for n from `first` to `last`.
std::string NumberedTags(const std::string& prefix, int first, int last, const std::string& server) {
  std::string text;
  // Both ends of the range are included. The URL stops after the item, so it has no scan word and
  // ScanWord falls back to kReadWhenUsed.
  for (int n = first; n <= last; ++n)
    text += prefix + std::to_string(n) + " Integer comm.url=OPC/" + server + "/Dev." + std::to_string(n) + "\r\n";
  return text;
}

// Opens the maps that ScanCommUrlTags fills to the tests. They come back by reference, so a test
// that keeps the reference sees the result of a later rescan, not a snapshot.
class VirtualGroupTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
  const GroupMap& VirtualGroups() const { return m_virtualGroups; }
  const std::map<std::u16string, std::u16string>& UrlTags() const { return m_urlTags; }
};

class OpcClientVirtualGroupsTest : public OpcClientTaskTest {
 protected:
  void Tags(const std::string& tags) { LoadTags(library_, projectFolder(), tags); }
  // Starts a VirtualGroupTask in place of the fixture's usual task. The fixture owns it through
  // task_, so the returned reference is good only until task_ is reset. The checks are EXPECTs
  // because an ASSERT cannot be used in a function that returns a value.
  VirtualGroupTask& StartVirtual() {
    auto task = std::make_unique<VirtualGroupTask>();
    VirtualGroupTask* started = task.get();
    task_ = std::move(task);
    EXPECT_TRUE(task_->StartTask(false));
    EXPECT_TRUE(task_->OnThreadStart());
    // Records that OnThreadStart has run. A test that calls OnThreadEnd itself has to clear the
    // flag again, as the golden file test does.
    threadStarted_ = true;
    return *started;
  }
  // The number is the group index plus one, as in DumpVirtualSheet: group 0 is written to
  // OPCCL001.OPC.
  fs::path DumpFile(int number) const {
    char name[32];
    std::snprintf(name, sizeof name, "OPCCL%03d.OPC", number);
    return projectFolder() / "Web" / "Dump" / name;
  }
};

TEST_F(OpcClientVirtualGroupsTest, TheScanMakesOneItemPerElementAndMemberWithItsUrlsFields) {
  // With the scheme as field 0, Valve.Open has its scale numbers 2 and 5 in fields 3 and 4 and its
  // scan word Screen in field 6. Idle is dropped as unused, NoUrl and EmptyUrl for want of a URL,
  // Drv and Ua for their scheme. Other and Sometimes are unknown scan words, and Short has none.
  Tags("class Valve\r\nValve.Open Real comm.url=OPC/Srv.1/Dev.Open/2/5/Read/Screen\r\n"
       "Valve.Shut Boolean comm.url=OPC/Srv.1/Dev.Shut/1/0/Write/Other\r\n"
       "Arr Real[3] comm.url=OPC/Srv.1/Dev.Tag%%i%%/1/0/ReadWrite/Always\r\n"
       "Gate Valve\r\n"
       "Idle Real used=0 comm.url=OPC/Srv.1/Dev.Idle/1/0/ReadWrite/Always\r\n"
       "NoUrl Real\r\nEmptyUrl Real comm.url=\"\"\r\nDrv Real comm.url=DRIVER/SIM/1\r\n"
       "Ua Real comm.url=OPCUA/Conn/ns=1;s=x\r\n"
       "Shown Integer used=2 comm.url=OPC/Srv.2/Dev.Shown/4/1/ReadWrite/Sometimes\r\n"
       "Short Integer comm.url=OPC/Srv.2/Dev.Short\r\n");
  VirtualGroupTask& task = StartVirtual();
  ASSERT_EQ(task.VirtualGroupCount(), 2);
  EXPECT_EQ(task.TotalGroupCount(), 2);
  // The number in a key runs on over all servers: Shown finds no "0|Srv.2" and opens group 1, the
  // count at that moment. Real[3] gives four names, since elements 0 to 3 are scanned and element
  // 0 goes by the bare name. Gate is scanned through the members of its class.
  EXPECT_EQ(task.VirtualGroups(),
            (GroupMap{{u"0|Srv.1", {u"Arr", u"Arr[1]", u"Arr[2]", u"Arr[3]", u"Gate.Open", u"Gate.Shut"}},
                      {u"1|Srv.2", {u"Shown", u"Short"}}}));
  // The index is filled in before the URL is stored: the reference holds element 2 as -2, and
  // AddCommUrlTag negates it again for ReplaceArrayIndex.
  EXPECT_EQ(task.UrlTags().at(u"Arr[2]"), u"OPC/Srv.1/Dev.Tag2/1/0/ReadWrite/Always");

  struct ItemCase {
    int group, item;
    std::u16string_view tag, itemId;
    int onScreenOnly;
    double factor, offset;
  };
  // A factor of 1 in the URL is expected as 0, which stands for no scaling, while the 2 of
  // Gate.Open and the 4 of Shown stay. With an unknown scan word the tag's use decides: Shown,
  // marked used=2, is read on screen only, Gate.Shut and Short are not.
  const ItemCase items[] = {
      {0, 0, u"Arr", u"Dev.Tag0", 0, 0, 0},        {0, 1, u"Arr[1]", u"Dev.Tag1", 0, 0, 0},
      {0, 2, u"Arr[2]", u"Dev.Tag2", 0, 0, 0},     {0, 3, u"Arr[3]", u"Dev.Tag3", 0, 0, 0},
      {0, 4, u"Gate.Open", u"Dev.Open", 1, 2, 5},  {0, 5, u"Gate.Shut", u"Dev.Shut", 0, 0, 0},
      {1, 0, u"Shown", u"Dev.Shown", 1, 4, 1},     {1, 1, u"Short", u"Dev.Short", 0, 0, 0},
  };
  for (const ItemCase& c : items) {
    SCOPED_TRACE(Utf16ToUtf8(c.tag));
    const OpcClientItem& item = task.Item(c.group, c.item);
    EXPECT_EQ(item.tag, Key(c.tag));
    EXPECT_EQ(item.itemId, c.itemId);
    EXPECT_EQ(item.onScreenOnly, c.onScreenOnly);
    EXPECT_EQ(item.scaleFactor, c.factor);
    EXPECT_EQ(item.scaleOffset, c.offset);
    EXPECT_EQ(item.row, c.item);
    EXPECT_FALSE(item.valid);
  }
  // An unknown scan word of a tag the tasks use is logged by its name.
  const std::string log = RunLog();
  EXPECT_NE(log.find("Gate.Shut\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Short\n"), std::string::npos) << log;
  // Shown has an unknown scan word too, but it came out as on screen only, and BuildVirtualGroup
  // traces only the tags that such a word leaves read all the time.
  EXPECT_EQ(log.find("Shown\n"), std::string::npos) << log;

  for (int g : {0, 1}) {
    const OpcClientGroup& group = task.Group(g);
    const std::u16string server = g == 0 ? u"Srv.1" : u"Srv.2";
    EXPECT_EQ(group.serverKey, server);
    // Key and ProgID are both the part of the map key after the bar.
    EXPECT_EQ(group.serverProgId, server);
    EXPECT_FALSE(group.evaluateItemNames);
    EXPECT_FALSE(group.HasStatusTag());
    EXPECT_TRUE(group.nodeName.empty());
    EXPECT_EQ(group.readAfterWrite, 0);
    EXPECT_EQ(group.readBeforeWrite, 0);
    EXPECT_FALSE(group.disable.IsTag());
    EXPECT_EQ(group.disable.number, 0);
  }
  EXPECT_EQ(task.ItemCount(0), 6);
  // The table has one entry more than there are items. Six items give seven entries, and the last
  // keeps the 0 it was filled with.
  EXPECT_EQ(task.RowFirstItem(0), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(task.RowFirstItem(1), (std::vector<std::int32_t>{0, 1, 0}));
}

TEST_F(OpcClientVirtualGroupsTest, AThousandTagsFillAGroupAndTheNextOpensAnother) {
  Tags(NumberedTags("A", 1, 1001, "SrvA") + NumberedTags("B", 1, 2, "SrvB"));
  // The worksheet takes group 0, so the virtual groups start at 1 and BuildVirtualGroup subtracts
  // the sheet count to find its map entry.
  Sheet(1, OpcSheetSpec());
  VirtualGroupTask& task = StartVirtual();
  ASSERT_EQ(task.VirtualGroupCount(), 3);
  EXPECT_EQ(task.TotalGroupCount(), 4);
  // The map is sorted by the text of its keys, and BuildVirtualGroup picks an entry by its
  // position in that order. With one-digit numbers this is also the order in which the scan opened
  // the groups.
  const GroupMap& groups = task.VirtualGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at(u"0|SrvA").size(), 1000u);
  EXPECT_EQ(groups.at(u"0|SrvA").back(), u"A1000");
  // A1001 finds "0|SrvA" full and no further group of its server, so it opens number 1. B1 then
  // finds neither "0|SrvB" nor "1|SrvB" and opens number 2.
  EXPECT_EQ(groups.at(u"1|SrvA"), (std::vector<std::u16string>{u"A1001"}));
  EXPECT_EQ(groups.at(u"2|SrvB"), (std::vector<std::u16string>{u"B1", u"B2"}));
  // Key order after the worksheet group.
  EXPECT_EQ(task.ItemCount(1), 1000);
  // Group 2 less one worksheet is position 1 in the map, "1|SrvA", whose only tag is A1001.
  EXPECT_EQ(task.Item(2, 0).itemId, u"Dev.1001");
  EXPECT_EQ(task.Group(3).serverKey, u"SrvB");
  EXPECT_EQ(task.Item(3, 1).tag, Key(u"B2"));
}

TEST_F(OpcClientVirtualGroupsTest, BadUrlsAndServersLeaveGroupsOutOfUseWithoutHarm) {
  const std::string longServer(600, 's');
  Tags("Empty Integer comm.url=OPC\r\nLong Integer comm.url=OPC/" + longServer + "/Dev.Long/0.5\r\n");
  fs::create_directories(projectFolder() / "Web");
  // A file where the dump folder should be: no dump can be made.
  WriteFileText(projectFolder() / "Web" / "Dump", "not a folder");
  VirtualGroupTask& task = StartVirtual();
  // The scan does not judge server names, so both tags open a group. Only the build turns the
  // first one down.
  ASSERT_EQ(task.VirtualGroupCount(), 2);
  // "0|" (no server) then "1|sss...".
  EXPECT_FALSE(task.Group(0).serverProgId.has_value());
  // The build returns on the empty server key before it fills the items, although the map still
  // lists the tag.
  EXPECT_TRUE(task.GroupItems(0).empty());
  // Two of the 255 characters go to "1|", which leaves 253 for the server name.
  const std::u16string server(253, u's');
  EXPECT_EQ(task.Group(1).serverKey, server) << "the key is cut to 255 characters";
  EXPECT_EQ(task.Group(1).serverProgId, server);
  EXPECT_EQ(task.Item(1, 0).scaleFactor, 0.5);
  EXPECT_EQ(task.Item(1, 0).scaleOffset, 0);
  // File 2 would belong to group 1. The dump gives up when its file cannot be opened, and the
  // build goes on, as the item checked above shows.
  EXPECT_FALSE(fs::exists(DumpFile(2)));
}

TEST_F(OpcClientVirtualGroupsTest, TheDumpIsTheGoldenFileAndReadsBackAsAWorksheet) {
  Tags("Dumped Integer comm.url=OPC/Zorvik.FakeDA.1/Dev.Value1/1/0/ReadWrite/Always\r\n"
       "Also Real[1] comm.url=OPC/Zorvik.FakeDA.1/Dev.Also%%i%%/1/0/ReadWrite/Screen\r\n");
  Sheet(1, OpcSheetSpec());
  Sheet(2, OpcSheetSpec());
  // DumpVirtualSheet has no step that makes the folder, so it is made here first.
  fs::create_directories(projectFolder() / "Web" / "Dump");
  StartVirtual();
  // Groups 0 and 1 are worksheets and get no dump. The virtual group is group 2 and so writes file
  // 3.
  EXPECT_FALSE(fs::exists(DumpFile(1)));
  EXPECT_FALSE(fs::exists(DumpFile(2)));
  ASSERT_TRUE(fs::exists(DumpFile(3)));
  EXPECT_EQ(ReadFileText(DumpFile(3)), ReadFileText(fs::path(ZORVIK_TESTDATA_DIR) / "OPCCL003.OPC"));

  // The task's worksheet reader takes it as a worksheet of its own layout.
  task_->OnThreadEnd();
  threadStarted_ = false;
  task_->Finish();
  task_.reset();
  // Both worksheets go and the dump takes the place of the first, so the single sheet loaded next
  // can only be the dump.
  for (const char* name : {"OpcCl001.opc", "OpcCl002.opc"}) fs::remove(configFolder() / name);
  fs::copy_file(DumpFile(3), configFolder() / "OpcCl001.opc");
  RecordingTask& reader = Start(false);
  ASSERT_EQ(reader.GetSheetCountLoaded(), 1);
  // The tag list is unchanged, so the scan makes its virtual group again beside the worksheet that
  // was read from the dump.
  EXPECT_EQ(reader.VirtualGroupCount(), 1);
  ASSERT_EQ(reader.GetSheetRowCount(0), 3);
  // Header cells are numbered like the dump's lines, with the item count as 0: the server is 1,
  // the three settings are 2 to 4, the status tag is 5 and the closing I0 is 26.
  EXPECT_EQ(*static_cast<const std::u16string*>(reader.GetHeaderCell(0, 1)), u"Zorvik.FakeDA.1");
  EXPECT_EQ(static_cast<const CSheetCellValue*>(reader.GetHeaderCell(0, 3))->number, 0);
  EXPECT_EQ(static_cast<const TagAddressKey*>(reader.GetHeaderCell(0, 5))->tag, 0);
  EXPECT_EQ(*static_cast<const std::int32_t*>(reader.GetHeaderCell(0, 26)), 0);
  const struct {
    int row;
    std::u16string_view tag, itemId;
    std::int32_t onScreenOnly;
  } rows[] = {{0, u"Dumped", u"Dev.Value1", 0}, {1, u"Also", u"Dev.Also0", 1}, {2, u"Also[1]", u"Dev.Also1", 1}};
  for (const auto& row : rows) {
    // The three columns are those of a dump row: tag, item, on screen only. Each cast must name
    // the type that the cell really has.
    EXPECT_EQ(*static_cast<const TagAddressKey*>(reader.GetBodyCell(0, row.row, 0)), Key(row.tag));
    EXPECT_EQ(*static_cast<const std::u16string*>(reader.GetBodyCell(0, row.row, 1)), row.itemId);
    EXPECT_EQ(*static_cast<const std::int32_t*>(reader.GetBodyCell(0, row.row, 2)), row.onScreenOnly);
  }
}

TEST_F(OpcClientVirtualGroupsTest, ARestartTearsDownScansAndBuildsAgainOnceEach) {
  Tags(NumberedTags("A", 1, 2, "SrvA"));
  Sheet(1, OpcSheetSpec());
  VirtualGroupTask& task = StartVirtual();
  task.TaskMain();
  ASSERT_EQ(task.VirtualGroupCount(), 1);
  Queued();
  // The recorders are emptied so that the lists checked below hold only what the next TaskMain
  // does.
  task.exitSheets.clear();
  task.builtVirtualGroups.clear();

  // The new tags database: a second server, so one group more than the start made room for.
  Tags(NumberedTags("A", 1, 3, "SrvA") + NumberedTags("B", 1, 1, "SrvB"));
  // Checks the order inside the restart: when the screen items message is handled, the new scan
  // must already have counted both groups. The check is taken off before the third run, which
  // finds one group.
  task.onMessage = [&](std::uint32_t id, std::uint16_t) {
    if (id == UM_OPC_SCREEN_ITEMS_UPDATE) {
      EXPECT_EQ(task.VirtualGroupCount(), 2);
    }
  };
  task.TaskMain();
  // Only the old virtual group is torn down. The worksheet group 0 is left alone, and group 2 did
  // not exist yet.
  EXPECT_EQ(task.exitSheets, (std::vector<int>{1}));
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{1, 2}));
  EXPECT_EQ(task.VirtualGroups(), (GroupMap{{u"0|SrvA", {u"A1", u"A2", u"A3"}}, {u"1|SrvB", {u"B1"}}}));
  // Tags are keyed by name, so A1 and A2 are not counted twice: three of SrvA and one of SrvB make
  // four.
  EXPECT_EQ(task.UrlTags().size(), 4u);
  EXPECT_EQ(task.TotalGroupCount(), 3);
  EXPECT_EQ(task.GroupCount(), 3);
  EXPECT_EQ(task.ItemCount(1), 3);
  EXPECT_EQ(task.Group(2).serverProgId, u"SrvB");
  EXPECT_EQ(task.handled, (Messages{{UM_OPC_SCREEN_ITEMS_UPDATE, 0}, {UM_OPC_SCREEN_ITEMS_UPDATE, 0}}));

  // Fewer groups: the surplus one is torn down and not built again.
  task.onMessage = nullptr;
  Tags(NumberedTags("A", 1, 1, "SrvA"));
  task.exitSheets.clear();
  task.builtVirtualGroups.clear();
  task.TaskMain();
  EXPECT_EQ(task.exitSheets, (std::vector<int>{1, 2}));
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{1}));
  EXPECT_EQ(task.VirtualGroupCount(), 1);
  EXPECT_EQ(task.ItemCount(1), 1);
  // The tables do not shrink. One worksheet and one virtual group are in use, yet the total stays
  // 3, with group 2 as an empty slot.
  EXPECT_EQ(task.TotalGroupCount(), 3);
}

class OpcClientVirtualGroupsConcurrency : public OpcClientFakeServerTest {
 protected:
  void Tags(const std::string& tags) { LoadTags(library_, projectFolder(), tags); }
  // A second ProgID of the fake server: a server of another name to the task.
  void Alias(const char16_t* progId) {
    // The alias gets the CLSID registered for the fake's own ProgID, so both names lead to the
    // same server class.
    const std::u16string key = std::u16string(u"HKEY_CLASSES_ROOT\\") + test::FakeDaServer::kProgId + u"\\CLSID";
    registry_.SetString(std::u16string(u"HKEY_CLASSES_ROOT\\") + progId + u"\\CLSID", u"",
                        registry_.GetString(key, u"").value_or(u""));
  }
};

TEST_F(OpcClientVirtualGroupsConcurrency, ValuesReachUrlTagsAndTheirWritesReachTheServer) {
  Tags("UrlInt Integer comm.url=OPC/Zorvik.FakeDA.1/Dev.Value1/1/0/ReadWrite/Always\r\n"
       "UrlText String comm.url=OPC/Zorvik.FakeDA.1/Dev.Value3/1/0/ReadWrite/Always\r\n");
  // A worksheet group whose server is absent fails first, without taking the virtual groups along.
  OpcSheetSpec absent;
  absent.progId = "Zorvik.Absent.1";
  Sheet(1, absent);
  FakeDaServer& fake = Fake();
  RecordingTask& task = StartConnected();
  // The absent server leaves group 0 without a ProgID. Group 1 is the virtual group, and its
  // server is the only one counted.
  EXPECT_FALSE(task.Group(0).serverProgId.has_value());
  ASSERT_TRUE(task.Group(1).groupAdded);
  EXPECT_EQ(task.ServerCount(), 1u);

  // The URLs give factor 1 and offset 0, so the 55 must reach the tag unscaled.
  fake.SetValue(u"Dev.Value1", u"55");
  fake.SetValue(u"Dev.Value3", u"from the server");
  fake.PostDataChanges();
  EXPECT_TRUE(PumpUntil([&] { return TagText(u"UrlText") == u"from the server" && TagText(u"UrlInt") == u"55"; }));
  EXPECT_EQ(TagQuality(u"UrlText"), OPC_QUALITY_GOOD);

  // The other direction: the changed tag value goes out to the server during the next TaskMain.
  SetInt(u"UrlInt", 1234);
  task.TaskMain();
  EXPECT_EQ(fake.Item(u"Dev.Value1").value, u"1234");
}

TEST_F(OpcClientVirtualGroupsConcurrency, ARescanThatFindsANewServerGrowsTheTablesAndServesIt) {
  Tags("UrlInt Integer comm.url=OPC/Zorvik.FakeDA.1/Dev.Value1/1/0/ReadWrite/Always\r\n");
  FakeDaServer& fake = Fake();
  // Registered before the start, though no tag names the alias until the rescan.
  Alias(u"Zorvik.FakeDA.Alias");
  RecordingTask& task = StartConnected();
  task.TaskMain();
  ASSERT_EQ(task.TotalGroupCount(), 1);

  Tags("UrlInt Integer comm.url=OPC/Zorvik.FakeDA.1/Dev.Value1/1/0/ReadWrite/Always\r\n"
       "UrlText String comm.url=OPC/Zorvik.FakeDA.Alias/Dev.Value3/1/0/ReadWrite/Always\r\n");
  task.TaskMain();
  ASSERT_EQ(task.TotalGroupCount(), 2);
  EXPECT_TRUE(task.Group(0).groupAdded);
  ASSERT_TRUE(task.Group(1).groupAdded);
  EXPECT_EQ(task.Group(1).serverKey, u"Zorvik.FakeDA.Alias");
  // Servers are told apart by name, so the alias counts as a second one.
  EXPECT_EQ(task.ServerCount(), 2u);
  // One AddGroup at the start and two at the rescan, for the rebuilt group 0 and the new group 1.
  EXPECT_EQ(Calls("IOPCServer::AddGroup").size(), 3u) << "the first group was set up again";
  fake.SetValue(u"Dev.Value3", u"to the new group");
  fake.PostDataChanges();
  EXPECT_TRUE(PumpUntil([&] { return TagText(u"UrlText") == u"to the new group"; }));

  // The new server gone again: its group is torn down and stays empty, its connection closed.
  Tags("UrlInt Integer comm.url=OPC/Zorvik.FakeDA.1/Dev.Value1/1/0/ReadWrite/Always\r\n");
  task.TaskMain();
  EXPECT_EQ(task.VirtualGroupCount(), 1);
  EXPECT_TRUE(task.Group(0).groupAdded);
  // Group 1 can still be asked for although only one virtual group is left, so the test looks for
  // an empty slot and not for a missing one.
  EXPECT_FALSE(task.Group(1).serverProgId.has_value());
  EXPECT_TRUE(task.GroupItems(1).empty());
  EXPECT_EQ(task.ServerCount(), 1u);
}

}  // namespace
}  // namespace zorvik
