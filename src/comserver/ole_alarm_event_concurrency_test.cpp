// A client's apartment changing live alarm items and OPC events while another thread works on
// the alarm list as the alarm task does: under ThreadSanitizer no half-written record is read.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "comserver/ole_al_tear_off.h"
#include "comserver/ole_family_test_support.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/opc_alarm_event_list.h"
#include "testing/client_apartment.h"

namespace zorvik {
namespace {

using std::int32_t;

// Two threads share one process-wide alarm list here: a worker that reads and ranks it under
// AlarmListLock, and a client that rewrites items and cycles OPC events through the IOleAL
// methods. The items are seeded before either thread starts. The client's result comes back as one
// HRESULT, the worker's as the set of messages it saw, and the checks run on the test thread once
// both have finished.
constexpr int kItems = 4;
constexpr int kRounds = 300;

// The OPC event list is reached through free functions rather than through the fixture, so events
// left by a round that returned early would survive into a later test. TearDown empties the list
// first and then lets the base class take its own setup down.
class OleAlarmEventConcurrency : public OleFamilyTest<IOleAL> {
 protected:
  void TearDown() override {
    ALRemoveAllOPCAlarmEvent();
    OleFamilyTest::TearDown();
  }
};

TEST_F(OleAlarmEventConcurrency, AClientPutsItemsAndOpcEventsWhileTheAlarmListIsWorkedOn) {
  // Seeding K0 to K3 before any thread starts means every index the client uses later, round %
  // kItems, names an existing item, and "start" is the one message that doesn't come from the
  // client.
  for (int i = 0; i < kItems; ++i) {
    CAlarmRecord item;
    item.Message = u"start";
    ALAddAlarmItem(u"K" + std::u16string(1, u'0' + i), item);
  }
  std::atomic<bool> clientDone{false};
  // Needs no lock of its own: the worker alone writes it, and the test thread reads it after the
  // join.
  std::set<std::u16string> seen;
  // Reads and ranks the items under the list's lock until the client is done, as the alarm
  // task's cycle does.
  std::thread worker([&] {
    // Both conditions must be met before the worker stops: the client has finished and at least
    // kRounds passes are done. A quick client therefore still leaves 300 passes, and a slow one
    // keeps the worker going beyond them.
    for (int round = 0; !clientDone.load() || round < kRounds; ++round) {
      // Taken anew in each pass, so the client gets a chance to change the list between passes. It
      // covers the read through the item pointer, the copy of the message into the set, and the
      // ranking.
      AlarmListLock lock;
      for (int position = 0; position < ALGetListAlarmSize(); ++position)
        seen.emplace(ALGetAlarmItem(position)->Message.view());
      ALChooseLastAlarm();
    }
  });

  test::ClientApartment client;
  IOleAL* al = family_;
  // Failures leave the lambda as an HRESULT and are judged on the test thread, so an early return
  // still reaches the lines that stop the worker.
  const HRESULT worked = client.Get()->Run([al] {
    OleAlarmRecord record;
    for (int round = 0; round < kRounds; ++round) {
      // The letter changes each round, with the length fixed at seven: round 27 gives 27 % 26 = 1,
      // hence "round b".
      const std::u16string message = u"round " + std::u16string(1, static_cast<char16_t>(u'a' + round % 26));
      // The record is reused and the copy below writes no terminator, so the zeros left behind the
      // seven characters are what end the text.
      std::fill(std::begin(record.Text1), std::end(record.Text1), u'\0');
      std::copy(message.begin(), message.end(), record.Text1);
      record.Bits14to23 = round % 1000;
      if (HRESULT put = al->ALPutAlarmItem(round % kItems, &record); put != kSOk) return put;

      // The event borrows this string's buffer, so the string has to outlive both calls that pass
      // the event, and the buffer is not one for CoTaskMemFree.
      std::u16string text = u"event " + std::u16string(1, static_cast<char16_t>(u'a' + round % 26));
      OleOpcAlarmEvent event;
      event.Text1 = text.data();
      int32_t position = 0;
      if (HRESULT added = al->ALAddOPCAlarmEvent(&event, &position); added != kSOk || position == 0) return kEFail;
      // Value3 is set only after the add, so finding it in the read-back below shows that the put
      // reached the event at this position, not just that the add worked.
      event.Value3 = round;
      al->ALPutAtOPCAlarmEvent(position, &event);
      OleOpcAlarmEvent* block = nullptr;
      int32_t found = 0;
      // Called with the event's own position, this is expected to hand back that same event, not
      // the one after it.
      al->ALGetNextOPCAlarmEvent(position, &block, &found);
      const bool whole = found == 1 && block->Value3 == round && std::u16string_view(block->Text1) == text;
      // The text is a separate allocation whose pointer lives inside the block, so it is freed
      // first. The comparison above has already finished with both.
      CoTaskMemFree(block->Text1);
      CoTaskMemFree(block);
      if (!whole) return kEFail;
      // Each round takes its own event out again, which is why the count is expected to be zero at
      // the end.
      al->ALRemoveOPCAlarmEvent(position);
    }
    return kSOk;
  });
  // Must come before the join, since the worker keeps looping until it sees this flag.
  clientDone = true;
  worker.join();

  EXPECT_EQ(worked, kSOk);
  EXPECT_EQ(ALGetCountOPCAlarmEvent(), 0);
  EXPECT_EQ(ALGetListAlarmSize(), kItems);
  // A whole client message is "round " plus one letter, 6 + 1 = 7 characters. A blend such as
  // "rouart" has six and fails.
  for (const std::u16string& message : seen)
    EXPECT_TRUE(message == u"start" || (message.size() == 7 && message.starts_with(u"round ")))
        << "only whole messages: " << Utf16ToUtf8(message);
}

}  // namespace
}  // namespace zorvik
