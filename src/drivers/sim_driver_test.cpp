// The simulator driver as the run-time loads it: through the host, on the worker thread.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <mutex>

#include "drivers/drv_dll.h"
#include "drivers/drv_test_support.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/core_library.h"
#include "platform/win/wait.h"
#include "platform/win/window.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

using test::CallItem;
using test::SimPath;
using test::TestHostTask;

// What one read gave. finishCalls includes the last call, the one that answered "done", so a read
// that is complete at once counts 1.
struct ReadResult {
  std::int32_t status = 0;
  std::int32_t finishCalls = 0;
  std::vector<CDrvValue> values;
};

// Runs each test against two builds of the simulator, named by the parameter. Read and Write hide
// which value form a build exports, so the tests compare CDrvValue in both.
class SimDriverConcurrency : public ::testing::TestWithParam<const char*> {
 protected:
  SimDriverConcurrency() : host_(new CDrvDLL(SimPath(GetParam()), &task_, false)) {}

  // SIM exports the entry points that take CDrvValue, the other build those that take
  // LegacyDrvValue.
  bool Ext() const { return std::string(GetParam()) == "SIM"; }

  // A read as the run-time makes it: start, then finish until complete.
  ReadResult Read(std::u16string station, std::vector<std::u16string> addresses, std::int32_t group = 0) {
    ReadResult result;
    // The item refers to locals of this method, and they are read as soon as RunWork returns, so
    // the work must be over by then.
    CallItem item([&](CDrvDLL& host) {
      const DrvEntryPoints& e = host.EntryPoints();
      std::vector<const char16_t*> list;
      for (const auto& a : addresses) list.push_back(a.c_str());
      const auto count = static_cast<std::int32_t>(list.size());
      // A registered group is read by its number alone. The station is then unused, and the
      // addresses serve only to give the count.
      if (group)
        e.QDrvReadGroupStartEx2(group, &result.status);
      else
        e.QDrvReadGroupStart(station.c_str(), u"", list.data(), count, &result.status);
      result.values.assign(list.size(), CDrvValue{});
      std::vector<LegacyDrvValue> legacy(list.size());
      // The first finish comes straight after the start. Only a "not yet" leads to pumping
      // messages and a pause of 2, so a read that is ready at once does neither.
      for (;;) {
        ++result.finishCalls;
        const std::int32_t done = e.QDrvReadGroupFinishExt
                                      ? e.QDrvReadGroupFinishExt(result.values.data(), nullptr, count, &result.status)
                                      : e.QDrvReadGroupFinish(legacy.data(), count, &result.status);
        if (done) break;
        host.PumpMessages();
        SleepFor(2);
      }
      // Converted after the loop, when the values are complete, and still inside the item, where
      // the host is at hand.
      if (!e.QDrvReadGroupFinishExt)
        for (std::size_t i = 0; i < legacy.size(); ++i) host.CopyDrvValueData(legacy[i], result.values[i]);
      // The value returned here becomes the host's Result().
      return result.status;
    });
    // Each RunWork is preceded by an Acquire. These are EXPECTs, since an ASSERT cannot be used in
    // a method that returns a value.
    EXPECT_TRUE(host_->Acquire(60000));
    EXPECT_TRUE(host_->RunWork(item));
    return result;
  }

  std::int32_t Write(std::u16string station, std::u16string address, CDrvValue value) {
    std::int32_t status = 0;
    CallItem item([&](CDrvDLL& host) {
      const DrvEntryPoints& e = host.EntryPoints();
      if (e.QDrvWriteItemStartExt) {
        e.QDrvWriteItemStartExt(station.c_str(), u"", address.c_str(), &value, &status);
      } else {
        // Lives only until the start call has returned, so the driver must take the value from it
        // during that call and not at the finish.
        LegacyDrvValue legacy{};
        host.CopyDrvValueData(value, legacy);
        e.QDrvWriteItemStart(station.c_str(), u"", address.c_str(), &legacy, &status);
      }
      while (!e.QDrvWriteItemFinish(&status)) SleepFor(2);
      return status;
    });
    EXPECT_TRUE(host_->Acquire(60000));
    EXPECT_TRUE(host_->RunWork(item));
    return status;
  }

  static CDrvValue Real(double d) { return test::RealValue(d); }

  // The order of these three matters: host_ is built with the address of task_, and being last it
  // is destroyed first, while the task and the library still exist.
  CoreLibrary library_;
  TestHostTask task_;
  CDrvDLL::Ptr host_;
};

TEST_P(SimDriverConcurrency, LoadsWithWideNamesOnlyAndItsOwnValueForm) {
  // Stops the test here on a failed load, before entry points are called that might not be there.
  ASSERT_EQ(host_->ErrorCode(), 0);
  EXPECT_NE(host_->GetDriverInformationText().find(Utf8ToUtf16(GetParam())), std::u16string::npos);
  const DrvEntryPoints& e = host_->EntryPoints();
  // A build has exactly one form of each pair, so a library that exported both would fail too.
  EXPECT_EQ(e.QDrvReadGroupFinishExt != nullptr, Ext());
  EXPECT_EQ(e.QDrvReadGroupFinish != nullptr, !Ext());
  EXPECT_EQ(e.QDrvWriteItemStartExt != nullptr, Ext());
  EXPECT_EQ(e.QDrvWriteItemStart != nullptr, !Ext());
  for (bool multibyte : {e.QDrvReadGroupStartA != nullptr, e.QDrvReadGroupFinishA != nullptr,
                         e.QDrvWriteItemStartA != nullptr, e.QDrvGetTypeA != nullptr, e.QDrvOpenA != nullptr})
    EXPECT_FALSE(multibyte);
  EXPECT_TRUE(e.ownGetType && e.ownOnIdle && e.ownExecuteMessage && e.ownIsGroupConnected);
  // A type answer also tells whether the address is valid: -1 refuses a register number of 10000
  // and a ramp whose low end 5 lies above its high end 1. The kind and the suffix may be in small
  // letters.
  EXPECT_EQ(e.QDrvGetType(u"", u"REG:1"), kDrvTypeReal);
  EXPECT_EQ(e.QDrvGetType(u"", u"reg:1:s"), kDrvTypeString);
  EXPECT_EQ(e.QDrvGetType(u"", u"REG:10000"), -1);
  EXPECT_EQ(e.QDrvGetType(u"", u"RAMP:5:1:1"), -1);
}

// Numbers in addresses: the plain decimal forms and what else the C library's conversion
// takes (a sign, leading spaces, hexadecimal) give the same values; out of range, infinite
// and trailing text are refused.
TEST_P(SimDriverConcurrency, AddressNumbersOfEveryFormGiveTheirValueOrAreRefused) {
  struct Case {
    const char16_t* low;
    double value;  // the first read; NaN: the address is refused
  };
  // NaN equals nothing, itself included, so it cannot be mistaken for an expected value, and the
  // loop has to ask isnan.
  const double refused = std::nan("");
  for (const Case& c : {Case{u"1", 1}, Case{u"-1.5", -1.5}, Case{u"2e0", 2}, Case{u".5", 0.5}, Case{u"+1", 1},
                        Case{u" 1", 1}, Case{u"0x2", 2}, Case{u"1e999", refused}, Case{u"inf", refused},
                        Case{u"nan", refused}, Case{u"1.5x", refused}, Case{u"", refused}, Case{u"1 ", refused}}) {
    // "1", "+1" and " 1" name the same ramp in different spellings, yet each row expects 1, the
    // value of a first read. The driver must therefore keep a ramp's place by the spelling; one
    // shared ramp would give 2 on the second of them.
    const std::u16string address = u"RAMP:" + std::u16string(c.low) + u":9:1";
    SCOPED_TRACE(testing::Message() << "low " << std::string(address.begin(), address.end()));
    const ReadResult r = Read(u"N", {address});
    // A refusal has to show in both places, as type -1 and as a read status other than 0.
    if (std::isnan(c.value)) {
      EXPECT_EQ(host_->EntryPoints().QDrvGetType(u"", address.c_str()), -1);
      EXPECT_NE(r.status, 0);
    } else {
      EXPECT_EQ(host_->EntryPoints().QDrvGetType(u"", address.c_str()), kDrvTypeReal);
      ASSERT_EQ(r.status, 0);
      // Compared exactly, which works because 1, -1.5, 2 and 0.5 have exact binary forms.
      EXPECT_EQ(r.values[0].value.real, c.value);
    }
  }
}

TEST_P(SimDriverConcurrency, RampsAdvanceAndWrapPerStation) {
  std::vector<double> seen;
  for (int i = 0; i < 4; ++i) {
    const ReadResult r = Read(u"A", {u"RAMP:0:10:5"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.values[0].type, kDrvTypeReal);
    seen.push_back(r.values[0].value.real);
  }
  // The high end belongs to the ramp: 10 is still given, and since the next step would be 15 it
  // starts again at 0.
  EXPECT_EQ(seen, (std::vector<double>{0, 5, 10, 0}));
  // Station A would go on with 5 here, so 0 shows that B has its own place in the ramp.
  EXPECT_EQ(Read(u"B", {u"RAMP:0:10:5"}).values[0].value.real, 0);  // a station of its own
  // The values of these two cannot be foretold, so only their bounds are checked.
  const ReadResult sine = Read(u"A", {u"SINE:60", u"RANDOM:2:3"});
  EXPECT_LE(std::abs(sine.values[0].value.real), 1.0);
  EXPECT_GE(sine.values[1].value.real, 2.0);
  EXPECT_LE(sine.values[1].value.real, 3.0);
}

TEST_P(SimDriverConcurrency, RegistersReadBackWhatWasWritten) {
  CDrvValue value = Real(12.5);
  value.quality = 64;
  value.timeStamp = {123456, 7};
  ASSERT_EQ(Write(u"A", u"REG:3", value), 0);
  CDrvValue text{};
  host_->SetStringValue(text, u"hello");
  ASSERT_EQ(Write(u"A", u"REG:4:S", text), 0);
  // Station "a" must find what was written to "A". REG:4 without the suffix still gives a string,
  // because the register keeps the type written; REG:3:S gives the number as text, and REG:5,
  // which this test did not write, reads 0.
  const ReadResult r = Read(u"a", {u"REG:3", u"REG:4", u"REG:3:S", u"REG:5"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.values[0].type, kDrvTypeReal);
  EXPECT_EQ(r.values[0].value.real, 12.5);
  EXPECT_EQ(r.values[1].type, kDrvTypeString);
  EXPECT_EQ(std::u16string(r.values[1].value.text), u"hello");
  EXPECT_EQ(std::u16string(r.values[2].value.text), u"12.5");
  EXPECT_EQ(r.values[3].value.real, 0);
  // The quality and time stamp are checked only where the driver itself fills a CDrvValue.
  if (Ext()) {
    // SIM's own quality and time stamp: those the write carried.
    EXPECT_EQ(r.values[0].quality, 64);
    EXPECT_EQ(r.values[0].timeStamp.lowDateTime, 123456u);
    EXPECT_EQ(r.values[0].timeStamp.highDateTime, 7u);
  }
  EXPECT_EQ(Write(u"A", u"RAMP:0:1:1", value), 4);  // not writable
}

TEST_P(SimDriverConcurrency, FaultAddressesAnswerAsTold) {
  // One failing address decides the status of the whole read, though REG:1 beside it is good.
  EXPECT_EQ(Read(u"A", {u"REG:1", u"FAIL:7"}).status, 7);
  EXPECT_EQ(Read(u"A", {u"nonsense"}).status, 3);
  EXPECT_EQ(Write(u"A", u"FAIL:32000", Real(1)), 32000);
  const ReadResult slow = Read(u"A", {u"SLOW:3"});
  EXPECT_EQ(slow.finishCalls, 4);  // three "not yet", then the values
  EXPECT_EQ(slow.values[0].value.real, 4);

  std::int32_t status = 0;
  // Write covers single items only, so the group write is spelled out here. Its second address
  // fails, and the status of the group must be that address's 32001.
  CallItem group([&](CDrvDLL& host) {
    const char16_t* addresses[] = {u"REG:1", u"FAIL:32001"};
    CDrvValue values[2] = {Real(1), Real(2)};
    LegacyDrvValue legacy[2] = {};
    const DrvEntryPoints& e = host.EntryPoints();
    if (e.QDrvWriteGroupStartExt) {
      e.QDrvWriteGroupStartExt(u"A", u"", addresses, values, 2, &status);
    } else {
      for (int i = 0; i < 2; ++i) host.CopyDrvValueData(values[i], legacy[i]);
      e.QDrvWriteGroupStart(u"A", u"", addresses, legacy, 2, &status);
    }
    while (!e.QDrvWriteGroupFinish(&status)) SleepFor(2);
    return status;
  });
  // Needs no waiting time, because the reads and writes above have ended and left the host free.
  ASSERT_TRUE(host_->Acquire(0));
  ASSERT_TRUE(host_->RunWork(group));
  EXPECT_EQ(status, 32001);
}

TEST_P(SimDriverConcurrency, GroupsAddressesAndIdle) {
  const DrvEntryPoints& e = host_->EntryPoints();
  char16_t header[1026] = {};
  char16_t item[1026] = {};
  // Both addresses are registers of one station, whatever the case of its letters, so they share
  // the header "REG", and the item is the second address. Another station or another kind of
  // address gives 0.
  EXPECT_EQ(e.QDrvGetHeaderAddress(u"A", u"REG:1", u"a", u"REG:9", header, item), 1);
  EXPECT_EQ(std::u16string(header), u"REG");
  EXPECT_EQ(std::u16string(item), u"REG:9");
  EXPECT_EQ(e.QDrvGetHeaderAddress(u"A", u"REG:1", u"B", u"REG:9", header, item), 0);
  EXPECT_EQ(e.QDrvGetHeaderAddress(u"A", u"REG:1", u"A", u"RAMP:0:1:1", header, item), 0);
  // Registers are ordered by number: as text, "10" would come before "2".
  EXPECT_LT(e.QDrvCompareAddress(u"A", u"REG:2", u"A", u"REG:10"), 0);
  // The station is compared before the address, so B comes after A although 2 is less than 10.
  EXPECT_GT(e.QDrvCompareAddress(u"B", u"REG:2", u"A", u"REG:10"), 0);
  EXPECT_EQ(e.QDrvCompareAddress(u"A", u"reg:2", u"a", u"REG:2"), 0);

  CallItem add([](CDrvDLL& host) {
    // This array is gone when the lambda returns, while the group is read later by number, so the
    // driver must keep its own note of the addresses.
    const char16_t* addresses[] = {u"RAMP:1:9:1", u"IDLE"};
    return host.EntryPoints().QDrvAddGroup(10000, u"A", u"", addresses, 2);
  });
  ASSERT_TRUE(host_->Acquire(0));
  ASSERT_TRUE(host_->RunWork(add));
  EXPECT_EQ(host_->Result(), 1);
  CallItem idle([](CDrvDLL& host) {
    host.EntryPoints().QDrvOnIdle();
    host.EntryPoints().QDrvOnIdle();
    return 0;
  });
  ASSERT_TRUE(host_->Acquire(0));
  ASSERT_TRUE(host_->RunWork(idle));
  // The two empty addresses only make the count 2. The ramp gives its low end 1, and IDLE gives 2
  // for the two idle calls just made.
  const ReadResult registered = Read(u"", {u"", u""}, 10000);
  EXPECT_EQ(registered.status, 0);
  EXPECT_EQ(registered.values[0].value.real, 1);
  EXPECT_EQ(registered.values[1].value.real, 2);
  EXPECT_EQ(Read(u"", {}, 10001).status, 2);  // never registered
}

TEST_P(SimDriverConcurrency, MessagesUnsolicitedReportsAndAlarms) {
  // The class stays registered in the process, so the second of the two builds finds it there.
  ASSERT_TRUE(WindowClass::IsRegistered(u"ZorvikSimTestWnd") || WindowClass::Register(u"ZorvikSimTestWnd"));
  std::vector<std::pair<std::uint32_t, std::u16string>> received;
  auto window = Window::Create(u"ZorvikSimTestWnd", u"",
                               [&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t lParam) -> std::intptr_t {
                                 // Asked first, because only this message carries a text in
                                 // lParam. The text is copied here, so the list does not depend on
                                 // how long the driver keeps its own.
                                 if (message == kDrvUnsolicitedRead)
                                   received.emplace_back(message, reinterpret_cast<const char16_t*>(lParam));
                                 else if (message >= WM_USER)
                                   received.emplace_back(message, u"");
                                 return 0;
                               });
  ASSERT_NE(window, nullptr);
  struct Alarms : AlarmEventEngine {
    void EnqueueExternalAlarm(const CAlarmRecord& r) override {
      // Alarms may come from the host's worker thread, so the list is filled under a lock. The
      // test reads it without one, after that host is gone.
      std::lock_guard guard(lock);
      texts.emplace_back(r.Message.view());
    }
    void GenerateEvent(const CEventRecord&) override {}
    std::mutex lock;
    std::vector<std::u16string> texts;
  };
  auto engine = std::make_shared<Alarms>();
  const auto previous = SetAlarmEventEngine(engine);
  TestHostTask task;
  task.window = window->Handle();
  CDrvDLL::Ptr host(new CDrvDLL(SimPath(GetParam()), &task, false));
  // Read works on host_, so the host with the window takes its place for one read. The swap back
  // puts it into the local pointer again, to be closed before the results are checked.
  host_.swap(host);
  // Four addresses, but two window messages are expected: the alarm goes to the engine, and the
  // message 1400 must not arrive.
  Read(u"S1", {u"NOTIFY:1100", u"PUSH:Tank", u"ALARM:Level", u"NOTIFY:1400"});
  // The messages arrive in their own time. The pump runs on this thread, and the window's function
  // with it.
  test::Eventually([&] {
    PumpAllMessages();
    return received.size() >= 2;
  });
  host_.swap(host);
  host.reset();  // the posted text lives until the driver closes
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, kDrvUnsolicitedRead);
  // The pushed text and the station, with a tab between them.
  EXPECT_EQ(received[0].second, u"Tank\tS1");
  EXPECT_EQ(received[1].first, 1100u);  // posted to its own thread, forwarded by the worker
  // Put back before the next ASSERT, which could leave the test early and let later tests run with
  // this engine.
  SetAlarmEventEngine(previous);
  ASSERT_EQ(engine->texts.size(), 1u);
  EXPECT_EQ(engine->texts[0], u"Simulated alarm");
  window->Destroy();
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, SimDriverConcurrency, ::testing::Values("SIM", "SIMP"));

}  // namespace
}  // namespace zorvik
