// A ".UaGroup" file comes with a project made elsewhere: any file must become a group whose
// states, requests and checks run without harm.
#include "opc/ua/ua_redundancy_group.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

// The tag list gives inputs some names that resolve, so conditions and times can come from tags as
// well as constants.
struct GroupProject : zorvik::fuzz::ScratchProject {
  GroupProject()
      : ScratchProject("uagroup", "[Options]\r\nCorvaneVersion=1\r\n",
                       "Station String\r\nCodeA Integer\r\nTextA String\r\nBlock Integer\r\nWatch Real\r\n") {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik;
  using namespace zorvik::opcua;
  fuzz::SilenceLog();
  // Built once and shared by all runs; each input overwrites the same group file.
  static const GroupProject project;
  fuzz::WriteFile(project.config() / "Fuzz.UaGroup", fuzz::Bytes(data, size));
  std::map<std::u16string, UaRedundancyGroup> groups;
  UaRedundancyGroup::ReadRedundancyGroupFiles(groups, Utf8ToUtf16(project.config().string() + "/"), u".UaGroup", 3);
  for (auto& [name, group] : groups) {
    for (const std::u16string& connection : group.GetConnectionNames()) {
      group.MarkStarting(connection);
      group.OnServerStatus(connection, true, 0, u"Connected");
    }
    group.FeedWatchdog();
    // This check follows the rules alone; the one after the request below also has a pending
    // switch to handle, if the request was accepted.
    group.CheckSwitch();
    // A file without servers gives no entries, and back() needs at least one.
    if (!group.Entries.empty()) group.RequestSwitchByName(group.Entries.back().ConnectionName);
    group.CheckSwitch();
    group.ShowActiveStation();
  }
  return 0;
}
