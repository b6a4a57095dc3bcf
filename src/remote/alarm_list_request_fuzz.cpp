// Every 'A' payload a client sends, 8-bit and wide, runs against the real alarm engine and a
// client of a server that is not listening: whatever the bytes, nothing reads or writes past a
// buffer, no list grows past its bounds, and the periodic build of the lists copes with what
// the requests set.
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/alarm_list_requests.h"
#include "remote/client_alarm_lists.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Server {
  Server() {
    TagAddressKey key;
    DBGetVar(key, u"Level");
    for (int i = 0; i < 20; ++i) {
      CAlarmRecord alarm;
      alarm.Key = key;
      alarm.Group = static_cast<std::uint16_t>(i % 4);
      alarm.Flags.SetPriority(static_cast<std::uint32_t>(i * 37 % 1024));
      alarm.Flags.SetUnacknowledged(i % 2);
      alarm.ActivationTime = FileTime{133'000'000'000'000'000ULL + static_cast<std::uint64_t>(i % 3) * 10'000'000};
      alarm.Message = u"Level high";
      ALAddAlarmItem(u"Level", alarm);
    }
    ALSetGroupName(1, u"Tanks");
    ALSetGroup(3);
    client.SetAlarmFlag(true);
  }
  fuzz::ScratchProject project{"alarm_list_request", "[Options]\r\nCorvaneVersion=1\r\n[Objects]\r\nMaxAlarms=16\r\n",
                               "Level Real \"Tank\"\n"};
  AlarmListSettings settings = ReadAlarmListSettings();
  CTCPServerTask server;
  CClientSocket client{server};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Server server;
  const std::span<const std::uint8_t> request(data, size);
  const bool wide = size > 0 && (data[0] & 1) != 0;
  ProcessAlarmCommand(server.client, wide ? request.subspan(1) : request, wide, server.settings);
  CheckAllAlarmLists(server.client);
  std::lock_guard lock(server.client.SecondLock());
  const ClientAlarmLists& lists = AlarmListsOf(server.client);
  Check(lists.Lists.size() <= 256 && lists.Controls.size() <= 256);
  for (const auto& list : lists.Lists) {
    Check(list->ListCount >= 0 && list->ListCount <= server.settings.maxAlarms);
    Check(list->Records.size() <= static_cast<std::size_t>(server.settings.maxAlarms));
    Check(list->RowKeys.size() == static_cast<std::size_t>(server.settings.maxAlarms) + 1);
  }
  return 0;
}
