// What the connection library's tests share: a callback that records every call in order and
// lets a test wait for what it expects, and the configuration file of a test connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_values.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik::opcua::testing {

// OnDataChange fills this from a braced list by position, so a field moved here silently shifts
// values between the integer members.
struct RecordedChange {
  std::int32_t group = 0;
  std::int32_t row = 0;
  VARTYPE vt = VT_EMPTY;
  // The value as display text in UTF-8, so a test can compare it with a plain literal; `vt` keeps
  // the type that the text alone would lose.
  std::string text;
  std::uint32_t quality = 0;
  std::uint64_t stamp = 0;
  std::int32_t traceFlag = 0;
};
struct RecordedStatus {
  std::int32_t group = 0;
  std::int32_t kind = 0;
  StatusCode code = kGood;
  std::string text;
};
struct RecordedResult {
  std::int32_t group = 0;
  std::int32_t row = 0;
  StatusCode code = kGood;
  std::string value;
};
struct RecordedEvent {
  std::int32_t group = 0;
  std::int32_t kind = 0;
  std::string message, conditionName, source, eventId, condition, branch;
  bool active = false;
  bool acked = false;
  std::int32_t level = 0;
  std::uint64_t time = 0;
};
// Level and severity have the same type and are filled by position in OnTrace: swapped, they would
// still compile.
struct RecordedTrace {
  std::int32_t level = 0;
  std::int32_t severity = 0;
  std::string text;
};

// Each override copies what it needs out of its arguments into plain structs and strings, so a
// test can look at them after the call has returned. The copies go in through Record, under one
// lock. While calls may still arrive, a test should read the vectors inside WaitFor or Locked.
class RecordingCallback : public UaConnectionCallback {
 public:
  void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag) override {
    // The hook runs before the lock is taken, so it may block or use Locked and WaitFor itself
    // without deadlock; the change is not recorded until it returns.
    if (m_onDataChange) m_onDataChange();
    Record([&] {
      changes.push_back({group, row, value->value.vt, Utf16ToUtf8(ValueText(value->value)), value->quality,
                         value->timeStamp.ticks, traceFlag});
      // `order` interleaves the different kinds of call as short texts: a change of row 2 in group
      // 1 becomes "data 1 2".
      order.push_back("data " + std::to_string(group) + " " + std::to_string(row));
    });
  }
  void OnConnectionStatus(std::int32_t group, std::int32_t kind, UaStatus* status) override {
    std::u16string text;
    const auto code = static_cast<StatusCode>(status->GetText(text));
    // GetText gives both the text and the code; the check ties the object's own IsBad to the free
    // function's verdict on that code.
    EXPECT_EQ(status->IsBad(), IsBad(code));
    Record([&] {
      statuses.push_back({group, kind, code, Utf16ToUtf8(text)});
      order.push_back("status " + std::to_string(group) + " " + std::to_string(kind));
    });
  }
  void OnReadComplete(std::int32_t group, std::int32_t) override {
    Record([&] { order.push_back("read complete " + std::to_string(group)); });
  }
  void OnWriteComplete(std::int32_t group, std::int32_t) override {
    Record([&] { order.push_back("write complete " + std::to_string(group)); });
  }
  void OnTrace(std::int32_t level, std::int32_t severity, const char16_t* text) override {
    // Traces and events go only into their own vectors, not into `order`, so they do not disturb a
    // test that compares the exact sequence.
    Record([&] { traces.push_back({level, severity, Utf16ToUtf8(text)}); });
  }
  void OnEvent(std::int32_t group, UaEvent* event) override {
    RecordedEvent recorded;
    recorded.group = group;
    recorded.kind = event->GetKind();
    // One buffer serves all the text getters, so each text has to be converted before the next
    // getter is called.
    std::u16string text;
    event->GetText1(text);
    recorded.message = Utf16ToUtf8(text);
    event->GetText4(text);
    recorded.conditionName = Utf16ToUtf8(text);
    event->GetText5(text);
    recorded.source = Utf16ToUtf8(text);
    event->GetEventId(text);
    recorded.eventId = Utf16ToUtf8(text);
    event->GetConditionText(text);
    recorded.condition = Utf16ToUtf8(text);
    event->GetBranchText(text);
    recorded.branch = Utf16ToUtf8(text);
    recorded.active = event->GetFlag2();
    recorded.acked = event->GetFlag3();
    recorded.level = event->GetLevel();
    FileTime time;
    event->GetTime(time);
    recorded.time = time.ticks;
    // The event was read in full before the lock is taken; only the copy into the vector happens
    // under it.
    Record([&] { events.push_back(recorded); });
  }
  void OnReadResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) override {
    Result(readResults, "read result", group, row, status, valueText);
  }
  void OnWriteResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) override {
    Result(writeResults, "write result", group, row, status, valueText);
  }

  // Runs before each data change is recorded, on the connection's thread.
  void BeforeDataChange(std::function<void()> hook) { m_onDataChange = std::move(hook); }

  // Waits (at most a generous minute) until `condition` holds under the callback's lock.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    // The condition runs with the lock held, so it must read the vectors directly: calling
    // HasTrace or Locked from it would lock the same non-recursive mutex twice.
    std::unique_lock lock(m_lock);
    // False means that the condition still did not hold when the minute was over; a condition that
    // already holds returns at once.
    return m_changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
  template <typename Action>
  auto Locked(Action action) {
    // The result is returned by value and is built before the lock is released, so a copied vector
    // is a consistent snapshot.
    std::lock_guard lock(m_lock);
    return action();
  }
  bool HasTrace(const std::string& part) {
    return Locked([&] {
      for (const auto& trace : traces) {
        if (trace.text.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::vector<RecordedChange> changes;
  std::vector<RecordedStatus> statuses;
  std::vector<RecordedResult> readResults;
  std::vector<RecordedResult> writeResults;
  std::vector<RecordedEvent> events;
  std::vector<RecordedTrace> traces;
  std::vector<std::string> order;

 private:
  template <typename Change>
  void Record(Change change) {
    std::lock_guard lock(m_lock);
    change();
    // Each recorded call wakes the waiters, which then test their conditions again; a change made
    // to the vectors outside Record would go unnoticed until the next wake-up.
    m_changed.notify_all();
  }
  void Result(std::vector<RecordedResult>& results, const std::string& what, std::int32_t group, std::int32_t row,
              UaStatus* status, const char16_t* valueText) {
    std::u16string text;
    const auto code = static_cast<StatusCode>(status->GetText(text));
    // Read and write results must carry the standard text of their code, which is why only the
    // code is kept.
    EXPECT_EQ(Utf16ToUtf8(text), Utf16ToUtf8(StatusText(code)));
    Record([&] {
      results.push_back({group, row, code, Utf16ToUtf8(valueText)});
      order.push_back(what + " " + std::to_string(group) + " " + std::to_string(row));
    });
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  // Set and called without the lock, so the hook has to be installed before data changes can
  // arrive.
  std::function<void()> m_onDataChange;
};

// "<name>.UaConnection" in `folder` with the endpoint and quick time-outs for tests.
inline void WriteConnectionFile(const std::filesystem::path& folder, const std::string& name, const std::string& url,
                                const std::string& more = "") {
  // `more` is appended as it stands after the last setting, so it must hold whole lines, each with
  // its own line end; they fall into the same section unless it opens another.
  test::WriteFileText(folder / (name + ".UaConnection"), "[UaConnection]\r\nEndpointUrl=" + url +
                                                             "\r\nCallTimeout=20000\r\nMinReconnectInterval=1\r\nMaxReconnectInterval=500\r\n" + more);
}

}  // namespace zorvik::opcua::testing
