/*
 * Drives the main window through its messages and judges it by what comes back: return codes, task
 * queues, the commands the test tasks recorded and the text of the run log. The fixture builds a
 * project on disk, loads the tag list, then makes the application and the frame on the test
 * thread, which therefore plays the UI thread. A sent message has run when the call returns, while
 * a posted one waits until the test pumps, and several tests rely on that gap. Messages of another
 * process are sent from a helper thread while the test thread pumps. Teardown finishes the tasks
 * first, then drops the frame and last the application.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/core_test_support.h"
#include "core/stand_in_tasks.h"
#include "core/main_frame.h"
#include "core/mapping_test_lock.h"
#include "core/message_parameters.h"
#include "core/process_commands.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/waiter.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The main frame on the test thread (its UI thread) with a real project, core library and
// mailbox; tasks end within a short cycle.
class MainFrameConcurrency : public CoreTaskTest {
 protected:
  // The files come first because later steps read them: the tag list is loaded from the project
  // folder, and the tasks take their periods from the core settings.
  void SetUp() override {
    CoreTaskTest::SetUp();
    const fs::path run = temp_.path() / "run";
    fs::create_directories(run);
    // The replace option sets exactly the owner's bits, so group and other access left by the
    // umask is gone.
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("ZORVIK_RUNTIME_DIR", run.c_str(), 1);
    // Builds one section with a line per task, such as "Sched=5", so that waiting for a task's end
    // takes little time.
    std::string periods = "[Period]\r\n";
    for (const char* task : {"Sched", "Alarm", "Trend", "Math", "Script", "TCPSERVER", "TCPClient", "OPCUACLIENT",
                             "OPCClient", "XDB", "SIM"})
      periods += std::string(task) + "=5\r\n";
    WriteFileText(coreSettings(), periods);
    // Declares the tag "Level", which the regional settings test looks up; "NoTag" is deliberately
    // not declared there.
    WriteFileText(projectFolder() / "Database" / "tagl.txt", "Level Real \"Tank level\"\r\n");
    library_.LoadProjectTagList();
    // The class registration outlives a single test, so a later test in the same process must not
    // register it again.
    if (!WindowClass::IsRegistered(kMainWindowClass)) WindowClass::Register(kMainWindowClass);
    // Regional settings belong to the process, not to the fixture, so values left by an earlier
    // test would show up here.
    ResetRegionalSettings();
    app_ = std::make_unique<CZorvikApp>();
    app_->BindSecurityLibrary();
    frame_ = std::make_unique<CMainFrame>(*app_);
    // A failure here skips the test body but not TearDown, which can still use frame_ because the
    // object exists even when its window does not.
    ASSERT_TRUE(frame_->Create());
  }
  // The tasks must finish while the frame and the application still exist. The frame is then
  // released before the application because it keeps a reference to it.
  void TearDown() override {
    app_->m_generalEvent.reset();
    frame_->m_forcedClose = true;
    app_->FinishAllTasks();
    frame_.reset();
    app_.reset();
    // A close that succeeded asked this thread's loop to end: that request goes too.
    while (std::optional<Message> message = TakeNextMessage())
      if (message->id == WM_QUIT) break;
    // Module registrations are process-wide. Both names are removed after each test, also after
    // those that registered neither.
    UnregisterBuiltinModule(u"SIM.DLL");
    UnregisterBuiltinModule(u"VantorDataProtection.dll");
    ::unsetenv("ZORVIK_RUNTIME_DIR");
    CoreTaskTest::TearDown();
  }

  // Runs the handler before returning and gives its answer, ahead of whatever is still waiting in
  // the queue. Tests use this to overtake posted messages.
  std::intptr_t Send(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0) {
    return frame_->GetWindow()->Send(message, wParam, lParam);
  }
  // Only queues the message; nothing happens until the test pumps or the frame takes the message
  // out again.
  void Post(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0) {
    frame_->GetWindow()->Post(message, wParam, lParam);
  }

  // A message of another process through the mailbox; this thread pumps until it is answered.
  std::optional<std::intptr_t> FromOtherProcess(const MailboxMessage& message) {
    // The send waits for an answer that this thread has to produce, so it runs on a thread of its
    // own; sending from here would block the pump it depends on. `result` needs no lock because it
    // is read after the join.
    std::atomic<bool> done{false};
    std::optional<std::intptr_t> result;
    std::thread sender([&] {
      result = SendProcessMessage(kMainWindowClass, message);
      done = true;
      // Must follow the store to `done`. Posted earlier, it could wake the loop while `done` is
      // still false, and the next endless wait would have nothing left to end it.
      frame_->GetWindow()->Post(WM_USER + 999);  // wakes the pump
    });
    while (!done) {
      WaitForMessage(kInfinite);
      PumpAllMessages();
    }
    sender.join();
    return result;
  }

  // The argument is appended behind the [Options] keys, so it has to begin with a section header
  // of its own or its keys would land in [Options].
  void Project(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
  }
  // The texts in this order in the log, after `from`.
  void ExpectInLog(const std::vector<std::string>& texts, const std::string& from = "") const {
    // Walks the log once with a moving position. Other lines may stand between the texts, but each
    // text must come after the end of the one before. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    const std::string log = RunLog();
    std::size_t at = from.empty() ? 0 : log.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    for (const std::string& text : texts) {
      const std::size_t found = log.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
      // Continuing behind the hit means that a text listed twice needs two occurrences.
      at = found + text.size();
    }
  }
  // Starts no task itself: it registers an empty SIM.DLL and writes a project with one used
  // driver. The driver task comes into being when a test starts "DRIVER", and appears in the log
  // as 'SIM'.
  void StartSimulatorDriver() {
    RegisterBuiltinModule(u"SIM.DLL", {});
    Project("[UsedDrivers]\r\nCount=1\r\nTask0=1 SIM\r\n");
  }

  // Declared before the application and the frame, so it is constructed before them and destroyed
  // after them.
  StandInTaskFactories standIns_;
  std::unique_ptr<CZorvikApp> app_;
  std::unique_ptr<CMainFrame> frame_;
};

TEST_F(MainFrameConcurrency, CreationSetsTheTimerAndTheTrayIcon) {
  EXPECT_EQ(frame_->m_timer, kMainTimerId);
  ASSERT_TRUE(frame_->GetTrayIcon().has_value());
  EXPECT_EQ(frame_->GetTrayIcon()->callbackMessage, UM_MAIN_TRAY_NOTIFY);
  EXPECT_EQ(frame_->GetTrayIcon()->tip, u"Zorvik");
  EXPECT_FALSE(frame_->m_dataProtectionWarning);  // no Data Protection library
  // The window handles its destruction within this call, so the timer id and the tray icon can be
  // checked straight away, without pumping.
  frame_->GetWindow()->Destroy();
  EXPECT_TRUE(frame_->m_destroying);
  EXPECT_EQ(frame_->m_timer, 0u);
  EXPECT_FALSE(frame_->GetTrayIcon().has_value());
}

// The start order below differs from the expected resume order on purpose. XDB is started first,
// yet it must register eighth after 'Report', behind the background tasks and the TCP tasks.
TEST_F(MainFrameConcurrency, ResumeStartsEveryTaskInTheFixedOrder) {
  StartSimulatorDriver();
  // Passing false leaves the tasks suspended, so none registers before the resume. "BGTASK" stands
  // for a group: Report, Sched, Alarm, Trend, Math and Script appear in the log because of it.
  for (const char16_t* name : {u"XDB", u"OPCCLIENT", u"OPCUACLIENT", u"DRIVER", u"TCPSERVER", u"TCPCLIENT", u"BGTASK"})
    ASSERT_TRUE(app_->StartTask(name, false));
  EXPECT_FALSE(app_->m_xdbTask->HasStarted());
  Send(UM_MAIN_RESUME_TASKS);
  // Each task registers on its own thread once resumed, and the resume waits for that.
  ExpectInLog({"Task 'Sched' registered", "Task 'Alarm' registered", "Task 'TCPClient' registered",
               "Task 'TCPSERVER' registered", "Task 'Trend' registered", "Task 'Math' registered",
               "Task 'Script' registered", "Task 'XDB' registered", "Task 'OPCUACLIENT' registered",
               "Task 'SIM' registered", "Task 'OPCClient' registered"},
              "Task 'Report' registered");
}

// The resume is posted and the close is sent, so the close runs while the resume still waits. It
// has to resume the suspended tasks itself before it finishes them, which the log shows as
// "registered" before "Finishing all tasks...". The viewer must not start any more, hence the
// cleared m_startViewer.
TEST_F(MainFrameConcurrency, CloseWhileTheResumeWaitsResumesWithoutViewerThenFinishes) {
  ASSERT_TRUE(app_->StartTask(u"BGTASK", false));
  ASSERT_TRUE(app_->StartTask(u"XDB", false));
  app_->m_startViewer = true;
  Post(UM_MAIN_RESUME_TASKS);
  Send(WM_CLOSE);
  EXPECT_FALSE(app_->m_startViewer);
  EXPECT_TRUE(frame_->m_closing);
  EXPECT_FALSE(app_->IsTaskRunning(u"XDB"));
  ExpectInLog({"Task 'Sched' registered", "Task 'XDB' registered", "Finishing all tasks...",
               "Task 'Report' is finishing", "Task 'Recipe' is finishing", "Task 'Sched' is finishing",
               "Task 'XDB' is finishing", "All tasks was finished."});
  // The resume message is gone: pumping resumes nothing more.
  EXPECT_EQ(frame_->GetWindow()->RemoveWaiting(UM_MAIN_RESUME_TASKS), 0u);
}

TEST_F(MainFrameConcurrency, CloseNeedsTheCloseRightUnlessAnotherProcessRequestedIt) {
  // Under these rights WM_CLOSE ends in a message box, and the tasks keep running.
  WriteFileText(projectFolder() / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  StartSimulatorDriver();
  for (const char16_t* name : {u"XDB", u"TCPCLIENT", u"DRIVER", u"BGTASK"}) ASSERT_TRUE(app_->StartTask(name, true));
  Send(WM_CLOSE);
  EXPECT_TRUE(LogHas("CEMessageBox (0) - Your security group does not allow to close this application."));
  EXPECT_FALSE(frame_->m_closing);
  EXPECT_TRUE(app_->IsTaskRunning(u"XDB"));
  EXPECT_FALSE(LogHas("Finishing all tasks..."));

  // Queued before the close but not pumped, so it is still waiting when the tasks are finished.
  // Run afterwards, it would start a task in a run-time that is closing.
  Post(UM_MAIN_MANAGE_TASK, kManageTaskStart, HandOverText(u"OPCCLIENT"));
  // Once this request is answered with 1, the next WM_CLOSE goes through although the rights file
  // has not changed.
  EXPECT_EQ(Send(UM_MAIN_CLOSE_REQUEST), 1);
  Send(WM_CLOSE);
  EXPECT_TRUE(frame_->m_closing);
  ExpectInLog({"Finishing all tasks...", "Task 'Report' is finishing", "Task 'Recipe' is finishing",
               "Task 'SIM' is finishing", "Task 'Sched' is finishing", "Task 'Alarm' is finishing",
               "Task 'TCPClient' is finishing", "Task 'Script' is finishing", "Task 'Math' is finishing",
               "Task 'Trend' is finishing", "Task 'XDB' is finishing", "All tasks was finished."});
  // The task command still waiting was removed, not run.
  PumpAllMessages();
  EXPECT_FALSE(app_->IsTaskRunning(u"OPCCLIENT"));
}

TEST_F(MainFrameConcurrency, ScreenChangesReachEachDriverAndOpcClientOncePerBurst) {
  // Registered without threads of their own, so their queues keep what arrives.
  app_->m_driverTasks[0] = std::make_unique<StandInDriverTask>(u"SIM");
  // Slot 3 is filled while the slots before it stay empty, so the notification has to pass over
  // gaps instead of stopping at the first one.
  app_->m_legacyDriverTasks[3] = std::make_unique<StandInLegacyDriverTask>(u"OLD");
  // Started suspended, the task does not drain its queue, so the message counts below stay exact.
  ASSERT_TRUE(app_->m_driverTasks[0]->StartTask(false));
  ASSERT_TRUE(app_->m_legacyDriverTasks[3]->StartTask(false));
  auto opcClient = std::make_unique<StandInScreenItemsClient<COPCClientTaskBase>>(u"OPCClient");
  // Taken before the move because the application's pointer has the base type, which hides the
  // request counter. Moving the unique_ptr leaves the object where it is, so the reference stays
  // valid.
  const auto& opcClientTask = *opcClient;
  app_->m_opcClientTask = std::move(opcClient);
  auto opcUaClient = std::make_unique<StandInScreenItemsClient<COpcUaClientTaskBase>>(u"OPCUACLIENT");
  const auto& opcUaClientTask = *opcUaClient;
  app_->m_opcUaClientTask = std::move(opcUaClient);
  // Twenty messages are waiting before the first is handled. The handler must fold the ten of each
  // kind into one notification, so the expected counts are 1 and not 10.
  for (int i = 0; i < 10; ++i) {
    Post(UM_MAIN_SCREEN_CHANGED, 0xFFFF, -1);
    Post(UM_MAIN_SCREEN_CHANGED_OPC, 0xFFFF, -1);
  }
  PumpAllMessages();
  const int driver = app_->m_driverTasks[0]->GetTaskId();
  const int legacy = app_->m_legacyDriverTasks[3]->GetTaskId();
  EXPECT_EQ(CVGetNumMessages(driver), 1);
  EXPECT_EQ(CVGetNumMessages(legacy), 1);
  EXPECT_EQ(opcClientTask.ScreenItemsUpdateRequests(), 1);
  EXPECT_EQ(opcUaClientTask.ScreenItemsUpdateRequests(), 1);
  TaskMessage message;
  // This also takes the message out of the queue, so the count of 0 further down shows that
  // nothing new arrived. The OPC counters are running totals and therefore stay at 1.
  ASSERT_EQ(CVGetMessage(message, driver), 1);
  EXPECT_EQ(message.messageId, UM_DRV_SCREEN_CHANGED);

  // Without lParam -1 nothing happens.
  Post(UM_MAIN_SCREEN_CHANGED, 0xFFFF, 0);
  Post(UM_MAIN_SCREEN_CHANGED_OPC, 0xFFFF, 0);
  PumpAllMessages();
  EXPECT_EQ(CVGetNumMessages(driver), 0);
  EXPECT_EQ(opcClientTask.ScreenItemsUpdateRequests(), 1);
}

TEST_F(MainFrameConcurrency, TaskCommandsAnswerTheirCodesWithoutTheirTasks) {
  const std::u16string file = u"batch.rcp";
  // Registers the address as lent for the lifetime of this object; without it the handlers refuse
  // the lParam.
  const LentParameter lent(file.c_str());
  EXPECT_EQ(Send(UM_MAIN_RECIPE_COMMAND, 1, lent.lParam()), 4);
  EXPECT_EQ(Send(UM_MAIN_REPORT_COMMAND, 1, lent.lParam()), 4);
  EXPECT_EQ(Send(UM_MAIN_RUN_MATH_MACRO, 7), 1);
  // The answer is 1 with or without an alarm task, so delivery can be seen only in the task's
  // queue, which is checked at the end of this test.
  EXPECT_EQ(Send(UM_MAIN_ALARM_ACK, 3, 5), 1);

  ASSERT_TRUE(app_->StartTask(u"BGTASK", false));
  EXPECT_EQ(Send(UM_MAIN_RUN_MATH_MACRO, 7), 2);  // no math007.mac
  // The group number is padded to three digits, and the file is found although its name is in
  // capitals.
  WriteFileText(configFolder() / "MATH007.MAC", "");
  EXPECT_EQ(Send(UM_MAIN_RUN_MATH_MACRO, 7), 0);
  EXPECT_EQ(Send(UM_MAIN_RUN_MATH_MACRO, 0x10007), 2);  // math65543.mac, not the group of its low word
  EXPECT_EQ(Send(UM_MAIN_RECIPE_COMMAND, 2, lent.lParam()), 0);
  const auto& math = dynamic_cast<const StandInMathTask&>(*app_->m_mathTask);
  // One entry for three requests since BGTASK was started: those without a macro file were
  // answered with 2 and never reached the task.
  EXPECT_EQ(math.commands.Commands(), std::vector<std::u16string>{u"7 0"});
  const auto& recipe = dynamic_cast<const StandInRecipeTask&>(*app_->m_recipeTask);
  EXPECT_EQ(recipe.commands.Commands(), std::vector<std::u16string>{u"2 batch.rcp"});

  // A recipe file name with a folder, or an address nobody lent, is refused. (Report commands
  // carry options after the name; the report task confines the name itself.)
  const std::u16string outside = u"../etc/passwd";
  const LentParameter lentOutside(outside.c_str());
  // 4 is also the answer when the recipe task is missing. The task exists by now, so the log line
  // is what proves that the name was refused.
  EXPECT_EQ(Send(UM_MAIN_RECIPE_COMMAND, 1, lentOutside.lParam()), 4);
  EXPECT_TRUE(LogHas("names a folder; refused"));
  EXPECT_EQ(Send(UM_MAIN_REPORT_COMMAND, 1, 0x1234), 4);
  // A report command text longer than 1023 characters is not carried out.
  const std::u16string tooLong(1024, u'a');
  const LentParameter lentLong(tooLong.c_str());
  EXPECT_EQ(Send(UM_MAIN_REPORT_COMMAND, 1, lentLong.lParam()), 5);
  EXPECT_TRUE(LogHas("a report command of 1024 characters is longer than 1023; refused"));

  // The acknowledgement reaches the alarm task's queue (its thread waits suspended).
  auto alarmTask = std::make_unique<StandInTask<CAlarmTaskBase>>(u"Alarm");
  ASSERT_TRUE(alarmTask->StartTask(false));
  // Replaces the alarm task that BGTASK created. The new one is already started, so it has a task
  // id and a queue to receive the message.
  app_->m_alarmTask = std::move(alarmTask);
  EXPECT_EQ(Send(UM_MAIN_ALARM_ACK, 0x12345, 77), 1);
  TaskMessage ack;
  ASSERT_EQ(CVGetMessage(ack, app_->m_alarmTask->GetTaskId()), 1);
  EXPECT_EQ(ack.messageId, WM_ALR_ACK);
  // The message keeps the low 16 bits of wParam, so 0x12345 arrives as 0x2345, while lParam passes
  // unchanged.
  EXPECT_EQ(ack.wParam, 0x2345);
  EXPECT_EQ(ack.lParam, 77);
  EXPECT_EQ(ack.priority, 999);
  EXPECT_EQ(ack.senderWindow, static_cast<std::intptr_t>(frame_->Handle()));
}

TEST_F(MainFrameConcurrency, DriverCommandFindsItsTaskByNameOrAnswersMinusOne) {
  std::u16string text = u"x\tNOSUCH\tA\tB\t";
  {
    // The handler writes into the lent buffer, hence data() and not a constant text. The inner
    // block ends the loan before `text` is assigned again, since that may move the buffer.
    const LentParameter lent(text.data());
    EXPECT_EQ(Send(UM_DRIVER_COMMAND, 0, lent.lParam()), -1);
  }
  EXPECT_EQ(text[0], u'1');

  // A legacy driver task takes the fields as its force-write request and answers it.
  app_->m_legacyDriverTasks[2] = std::make_unique<StandInLegacyDriverTask>(u"SIM");
  ASSERT_TRUE(app_->m_legacyDriverTasks[2]->StartTask(true));
  // The lower-case name finds task 'SIM'. The answer is -1 just as for an unknown task, so the log
  // line with f1 to f5 is what shows that the request reached it.
  text = u"x\tsim\tf1\tf2\tf3\tf4\tf5\tf6\trest";
  {
    const LentParameter lent(text.data());
    EXPECT_EQ(Send(UM_DRIVER_COMMAND, 0, lent.lParam()), -1);
  }
  EXPECT_EQ(text[0], u'1');
  EXPECT_TRUE(LogHas("Task 'SIM': the force-write request (f1, f2, f3, f4, f5) is not carried out"));

  // Without a second tab wParam is the slot; out of range is -1; an unlent address is refused.
  text = u"only";
  const LentParameter lent(text.data());
  EXPECT_EQ(Send(UM_DRIVER_COMMAND, 9, lent.lParam()), -1);
  // Slot 4 holds no task, as the test filled only slot 2.
  EXPECT_EQ(Send(UM_DRIVER_COMMAND, 4, lent.lParam()), -1);
  // The first character is overwritten with '1' even when the command finds no task.
  EXPECT_EQ(text, u"1nly");
  // Nobody lent this address, so it must be refused before anything is read from it or written to
  // it.
  EXPECT_EQ(Send(UM_DRIVER_COMMAND, 0, 0x1000), -1);
  EXPECT_TRUE(LogHas("a driver command without a text lent by this process; refused"));
}

// Copies the stream's bytes into a WM_COPYDATA message, so the stream may go out of scope before
// the message is sent.
MailboxMessage Regional(CByteBuffer& stream, std::uint64_t kind = kCopyDataRegional) {
  MailboxMessage message;
  message.message = WM_COPYDATA;
  message.copyData = CopyData{kind, std::vector<std::uint8_t>(stream.GetData(), stream.GetData() + stream.GetLength())};
  return message;
}

TEST_F(MainFrameConcurrency, RegionalSettingsFromAnotherProcessTakeEffect) {
  WriteFileText(projectFolder() / "Lang.txt", "");
  // Good and bad records alike are answered with 0, so their effect can be seen only in the
  // settings and the log.
  const auto send = [this](const std::function<void(CByteBuffer&)>& fill, std::uint64_t kind = kCopyDataRegional) {
    CByteBuffer stream;
    fill(stream);
    EXPECT_EQ(FromOtherProcess(Regional(stream, kind)), 0);
  };
  // A record starts with its command number, and the fields follow in a fixed order without names;
  // the reader depends on that order.
  send([](CByteBuffer& s) { s.WriteInt32(0).WriteString(u"Level", true).WriteString(u"ft", true).WriteDouble(3.28).WriteDouble(0); });
  send([](CByteBuffer& s) { s.WriteInt32(0).WriteString(u"NoTag", true).WriteString(u"m", true).WriteDouble(1).WriteDouble(0); });
  // "inches-long" has 11 characters and is stored as its first 7, "inches-".
  send([](CByteBuffer& s) { s.WriteInt32(1).WriteString(u"Length", false).WriteString(u"inches-long", true).WriteDouble(2.54).WriteDouble(1); });
  send([](CByteBuffer& s) { s.WriteInt32(2).WriteDouble(0.5).WriteInt32(3); });
  send([](CByteBuffer& s) { s.WriteInt32(4).WriteString(u"/", true).WriteString(u"DMY", true); });
  send([](CByteBuffer& s) { s.WriteInt32(5).WriteString(u"lang.txt", true).WriteString(u"de", true).WriteInt32(1).WriteInt32(2); });
  // Sent after the valid translation record, so the checks also show that a refused one leaves the
  // earlier file and language in place.
  send([](CByteBuffer& s) { s.WriteInt32(5).WriteString(u"../x.txt", true).WriteString(u"de", true).WriteInt32(1).WriteInt32(2); });
  send([](CByteBuffer& s) { s.WriteInt32(6).WriteString(u"fr-CH", true); });
  send([](CByteBuffer& s) { s.WriteInt32(7).WriteInt32(1).WriteString(u"Start()", true).WriteString(u"End()", true); });
  // This record and the cut-short one come after "fr-CH" and use the same command 6. If either
  // were applied, the keyboard language checked below would differ.
  send([](CByteBuffer& s) { s.WriteInt32(6).WriteString(u"ignored", true); }, 2);  // another kind
  send([](CByteBuffer& s) { s.WriteInt32(9).WriteString(u"x", true); });          // unknown command
  send([](CByteBuffer& s) { s.WriteInt32(6); });                                   // cut short

  // A copy taken at this point; later records do not change it, which is why the last check
  // fetches the settings again.
  const RegionalSettings settings = GetRegionalSettings();
  TagAddressKey level;
  ASSERT_EQ(DBGetVar(level, u"Level"), 1);
  ASSERT_EQ(settings.tagUnits.size(), 1u);
  EXPECT_EQ(settings.tagUnits.begin()->second, (DisplayUnitInfo{u"ft", 3.28, 0}));
  EXPECT_EQ(std::get<0>(settings.tagUnits.begin()->first), level.tag);
  EXPECT_TRUE(LogHas("Display unit: \"NoTag\" is no tag"));
  EXPECT_EQ(settings.namedUnits.at(u"Length"), (DisplayUnitInfo{u"inches-", 2.54, 1}));  // unit cut to 7
  EXPECT_EQ(settings.decimalPoints, std::make_pair(0.5, 3));
  EXPECT_EQ(settings.dateOrder, u"DMY");
  EXPECT_EQ(settings.dateSeparator, u"/");
  EXPECT_EQ(settings.dateFlags, 32);
  ASSERT_TRUE(settings.translation.has_value());
  EXPECT_EQ(settings.translation->file, Wide(projectFolder() / "Lang.txt"));
  EXPECT_EQ(settings.translation->language, u"de");
  EXPECT_TRUE(LogHas("Translation file \"../x.txt\" names a folder; refused"));
  EXPECT_EQ(APGetStr(u"Options", u"KeyboardLanguage"), u"fr-CH");
  ASSERT_TRUE(settings.procedureScripts.has_value());
  EXPECT_EQ(settings.procedureScripts->onEnd, u"End()");
  EXPECT_TRUE(LogHas("Regional settings: command 6 is cut short; ignored"));

  // Command 3 carries no fields and clears the decimal points that command 2 set to (0.5, 3).
  send([](CByteBuffer& s) { s.WriteInt32(3); });
  EXPECT_FALSE(GetRegionalSettings().decimalPoints.has_value());
}

TEST_F(MainFrameConcurrency, OtherProcessesPassNoAddresses) {
  MailboxMessage message;
  message.message = UM_MAIN_MANAGE_TASK;
  // The address is valid in this process, so the refusal must come from the way the message
  // arrived and not from a bad pointer.
  message.lParam = reinterpret_cast<std::intptr_t>(u"XDB");
  EXPECT_EQ(FromOtherProcess(message), 0);
  message.message = UM_MAIN_SHOW_MESSAGE;
  EXPECT_EQ(FromOtherProcess(message), 0);
  // Not among the messages taken from other processes. If it were passed on, the frame would take
  // itself for destroyed.
  message.message = WM_DESTROY;
  message.lParam = 0;
  EXPECT_EQ(FromOtherProcess(message), 0);
  EXPECT_FALSE(app_->IsTaskRunning(u"XDB"));
  EXPECT_FALSE(frame_->m_destroying);
  const std::string log = RunLog();
  EXPECT_NE(log.find("the task name must be in the shared memory"), std::string::npos);
  EXPECT_NE(log.find("a text must come as data, not as an address"), std::string::npos);
  EXPECT_NE(log.find("only the run-time's own messages are taken"), std::string::npos);

  // A message text comes as data.
  const std::u16string text = u"Pump 3 failed";
  message.message = UM_MAIN_SHOW_MESSAGE;
  // 13 characters of two bytes each make 26 bytes. No terminating zero is sent, so the receiver
  // has to take the length from the data.
  message.copyData = CopyData{0, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                           reinterpret_cast<const std::uint8_t*>(text.data()) + 26)};
  EXPECT_EQ(FromOtherProcess(message), 0);
  EXPECT_TRUE(LogHas("CEMessageBox (262160) - Pump 3 failed"));
}

TEST_F(MainFrameConcurrency, MessagesLocalLogAndTrayIcon) {
  // wParam picks a stored text by its number when no text is given; 176 is the one shown when a
  // close is refused.
  Send(UM_MAIN_SHOW_MESSAGE, 176);
  EXPECT_TRUE(LogHas("CEMessageBox (262160) - Your security group does not allow to close"));
  // The text is handed over, not lent: it belongs to the receiver from here on, and the test must
  // not release it.
  Send(UM_MAIN_SHOW_MESSAGE, 0, HandOverText(u"handed text"));
  EXPECT_TRUE(LogHas("CEMessageBox (262160) - handed text"));
  Send(UM_MAIN_SHOW_MESSAGE, 0, 0x4242);
  EXPECT_TRUE(LogHas("a message text that was not handed over by this process; refused"));

  Send(UM_MAIN_LOCAL_LOG, kLocalLogSet, 1);
  EXPECT_EQ(Send(UM_MAIN_LOCAL_LOG, kLocalLogQuery), 1);
  Send(UM_MAIN_LOCAL_LOG, kLocalLogToggle);
  EXPECT_EQ(Send(UM_MAIN_LOCAL_LOG, kLocalLogQuery), 0);
  // The menu command and the message switch the same state: it is off after the toggle above, so
  // this turns it on and the next one off.
  Send(WM_COMMAND, ID_LOCAL_LOG);
  EXPECT_TRUE(frame_->IsLocalLogChecked());
  Send(WM_COMMAND, ID_LOCAL_LOG);
  EXPECT_FALSE(frame_->IsLocalLogChecked());

  // A click on the tray icon opens the Execution Tasks dialog; other mouse messages do not.
  WriteFileText(coreSettings(), "[RuntimeTasks]\r\nTask0=XDB\r\nXDB=Database gateway\r\n");
  // The task's description from the settings serves as the marker: it reaches the log once the
  // dialog lists the tasks, so it must be absent after a move and present after a click.
  Send(UM_MAIN_TRAY_NOTIFY, 0, WM_MOUSEMOVE);
  PumpAllMessages();
  EXPECT_FALSE(LogHas("Database gateway"));
  Send(UM_MAIN_TRAY_NOTIFY, 0, WM_LBUTTONDOWN);
  PumpAllMessages();
  EXPECT_TRUE(LogHas("Database gateway"));
}

TEST_F(MainFrameConcurrency, TimerWarnsAboutDataProtectionEveryTenSecondsAndGuardKeepsGoing) {
  ManualClock clock(5000);
  ScopedClock scoped(clock);
  using IsEnabled = int(int, const char16_t*, int);
  using Notify = void(std::uintptr_t);
  // Lambdas without captures convert to plain function pointers, which the module's table of void
  // pointers needs; a capturing lambda could not be registered this way.
  static IsEnabled* const isEnabled = [](int, const char16_t*, int) { return 0; };
  static Notify* const notify = [](std::uintptr_t) { throw std::runtime_error("notify failed"); };
  RegisterBuiltinModule(u"VantorDataProtection.dll",
                        {{"DataProtectionIsEnabled", reinterpret_cast<void*>(isEnabled)},
                         {"DataProtectionNotify", reinterpret_cast<void*>(notify)}});
  // The library's answer is asked for again by Configure; the notification throws, and the
  // window procedure's guard records it and goes on.
  EXPECT_EQ(Send(WM_COMMAND, ID_DATA_PROTECTION_CONFIGURE), 0);
  // The library's answer of 0 turns the warning on, and the flag holds although the notification
  // threw.
  EXPECT_TRUE(frame_->m_dataProtectionWarning);
  // 273 is WM_COMMAND (0x111), and 32777 is ID_DATA_PROTECTION_CONFIGURE (0x8009).
  EXPECT_TRUE(LogHas("Zorvik::CMainFrame::WindowProc::Exception => Message: 273, wParam: 32777, lParam: 0"));
  EXPECT_TRUE(LogHas("Event 6: Zorvik::CMainFrame::WindowProc::Exception"));

  // Counts over the whole log, so the numbers below are running totals and not warnings per tick.
  const auto warnings = [this] {
    const std::string log = RunLog();
    std::size_t count = 0;
    for (std::size_t at = log.find("Your project is using Data Protection"); at != std::string::npos;
         at = log.find("Your project is using Data Protection", at + 1))
      ++count;
    return count;
  };
  frame_->m_lastWarningTime = 0;
  Send(WM_TIMER, kMainTimerId);
  EXPECT_EQ(warnings(), 0u);  // 5000 ms since the last warning
  // The clock now reads 10001, which is 10001 ms after the last warning and past the limit of
  // 10000. The next tick warns, and the one after it comes 0 ms later and stays silent.
  clock.Advance(5001);
  Send(WM_TIMER, kMainTimerId);
  EXPECT_EQ(warnings(), 1u);
  Send(WM_TIMER, kMainTimerId);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_GE(frame_->GetWindow()->RemoveWaiting(UM_MAIN_TIMER_TICK), 1u);  // each tick posts one
}

TEST_F(MainFrameConcurrency, DeleteDataProtectionFileCommand) {
  const fs::path file = projectFolder() / "DataProtection" / "DataProtectionFile.dpf";
  WriteFileText(file, "x");
  Send(WM_COMMAND, ID_DATA_PROTECTION_DELETE);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MainFrameConcurrency, TaskCommandsCheckRightsOnlyForRequestsThroughTheMapping) {
  // The mapping has one fixed name that other processes can open too, so the lock is held to the
  // end of the test.
  const MappingTestLock lock;
  WriteFileText(projectFolder() / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  // No requester holds the mapping: nothing is started.
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskStart, 0), 0);
  EXPECT_FALSE(app_->IsTaskRunning(u"XDB"));

  bool existed = false;
  // Stays open until the test ends, because the handler finds it by name on each request with
  // lParam 0.
  std::optional<SharedMemory> mapping = SharedMemory::Create(kManageTaskMapping, kManageTaskMappingSize, existed);
  ASSERT_TRUE(mapping.has_value());
  PutMappingText(mapping->data(), kManageTaskMappingSize, u"xdb");
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskStart, 0), 1);
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskQuery, 0), 1);
  // The guest may start and query but not stop. The refusal is a plain 0, so the next line checks
  // that the task still runs.
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskStop, 0), 0);  // no stop right
  EXPECT_TRUE(app_->IsTaskRunning(u"XDB"));
  // 7 is none of the three request kinds and is answered with 0, although the mapping still names
  // a running task.
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, 7, 0), 0);
  // The same stop handed over by a task of this process carries no rights check.
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskStop, HandOverText(u"XDB")), 1);
  EXPECT_FALSE(app_->IsTaskRunning(u"XDB"));
  // A nonzero lParam that nobody handed over is refused; the handler does not fall back to the
  // name in the mapping.
  EXPECT_EQ(Send(UM_MAIN_MANAGE_TASK, kManageTaskStart, 0xBAD), 0);
}

}  // namespace
}  // namespace zorvik
