// Windows with message queues, owned by threads.
//
// Contract:
// - A window belongs to the thread that created it. Its procedure runs only on that thread:
//   for posted messages and timers when the thread pumps its queue, for sent messages when the
//   thread pumps, waits for a message, or itself waits in a Send.
// - Post never waits for the owner; it fails only when the window is gone (destroyed, or its
//   thread ended). Posts to one thread are delivered in the order they were made.
// - Send returns the procedure's result. To a window of the calling thread it calls the
//   procedure directly. Otherwise it waits and, while waiting, runs the sends that reach the
//   calling thread's own windows, so two threads that send to each other both complete.
//   Send to a window that is gone returns 0 at once; SendTimeout gives std::nullopt for a
//   window that is gone, and after its time-out.
// - Pumping runs every waiting send first, then takes posted messages in order, then the
//   thread's quit request, then one due timer.
// - A timer posts nothing: when it is due the owner's pump makes one WM_TIMER (wParam = id)
//   and the next falls due a full period later. Due times come from the current clock.
// - A window can only be made of a registered class. An unknown class makes Create and
//   FindByClass return null with a log line. Class names are compared without regard to case.
// - Destroy runs on the owner thread: WM_DESTROY reaches the procedure, then waiting messages,
//   timers and sends of the window are dropped (waiting senders get the failure). A thread
//   that ends takes its windows with it, without calling their procedures.
// - An exception from a procedure reaches whoever pumped; a thread waiting in Send for that
//   procedure gets the failure instead of waiting on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/window_messages.h"

namespace zorvik {

class Event;
class Window;
class ThreadQueue;

using WindowProcedure = std::function<std::intptr_t(Window& window, std::uint32_t message,
                                                    std::uintptr_t wParam, std::intptr_t lParam)>;

struct Message {
  std::shared_ptr<Window> window;  // null for the quit request of the thread
  std::uint32_t id = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;

  // Runs the window's procedure on the calling thread; 0 when the window is gone.
  std::intptr_t Dispatch() const;
};

class WindowClass {
 public:
  // False (logged) when the name is empty or already registered.
  static bool Register(std::u16string_view name);
  // False (logged) when the class is unknown or windows of it still exist.
  static bool Unregister(std::u16string_view name);
  static bool IsRegistered(std::u16string_view name);
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  // Makes a window owned by the calling thread and sends it WM_CREATE; a result of -1 from
  // that destroys it again and fails. Null (logged) on failure.
  static std::shared_ptr<Window> Create(std::u16string_view className, std::u16string_view title,
                                        WindowProcedure procedure);
  // The oldest live window of the class in this process, or null.
  static std::shared_ptr<Window> FindByClass(std::u16string_view className);
  // The live window whose Handle() this is, or null.
  static std::shared_ptr<Window> FromHandle(std::uintptr_t handle);

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A number that names the window in records passed around the process; never reused.
  std::uintptr_t Handle() const { return handle_; }
  const std::u16string& ClassName() const { return className_; }
  const std::u16string& Title() const { return title_; }
  std::uint32_t OwnerThreadId() const;
  bool IsAlive() const;

  bool Post(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
  std::intptr_t Send(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
  std::optional<std::intptr_t> SendTimeout(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                           std::uint32_t timeoutMs);

  // Starts or restarts timer `id`; periods below 10 ms are taken as 10 ms. False when gone.
  bool SetTimer(std::uintptr_t id, std::uint32_t periodMs);
  bool KillTimer(std::uintptr_t id);

  // Removes the posted messages of this window with that id that wait in the queue, and for
  // WM_TIMER also the due state of its timers; returns how many it removed.
  std::size_t RemoveWaiting(std::uint32_t message);

  // False (logged) on another thread than the owner, or when already destroyed.
  bool Destroy();

 private:
  friend class ThreadQueue;
  friend struct Message;

  Window(std::uintptr_t handle, std::u16string_view className, std::u16string_view title,
         WindowProcedure procedure, std::shared_ptr<ThreadQueue> owner);

  bool OnOwnerThread() const;
  std::intptr_t CallProcedure(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  const std::uintptr_t handle_;
  const std::u16string className_;
  const std::u16string title_;
  WindowProcedure procedure_;
  const std::shared_ptr<ThreadQueue> owner_;
  bool destroyed_ = false;  // written under the owner queue's lock
  bool destroying_ = false;  // owner thread only
};

// The calling thread's queue.

// Runs waiting sends, then removes and returns the next message: posted (only those of
// `only` when given), the quit request (not with `only`), or a due timer.
std::optional<Message> TakeNextMessage(const Window* only = nullptr);
// As TakeNextMessage, but leaves the message where it is.
std::optional<Message> PeekNextMessage();
// Dispatches at most one message (never the quit request); true when it did.
bool PumpOneMessage(const Window* only = nullptr);
// Dispatches until nothing waits; returns how many. A procedure that posts to its own
// thread on every message keeps it going.
std::size_t PumpAllMessages();
// Runs sends until a message waits (true) or the time-out passes (false).
bool WaitForMessage(std::uint32_t timeoutMs);
// Dispatches messages until the quit request (PostQuit, or WM_QUIT posted to one of the
// thread's windows) and returns its exit code.
int RunMessageLoop();
// Asks the calling thread's message loop to end once the messages before it are handled.
void PostQuit(int exitCode);

// Sets `wake` at every message posted to the calling thread's windows from then on, so that a
// thread sleeping on that event between two pumps serves the message now. Returns the one it
// replaces (null: none).
std::shared_ptr<Event> SetThreadPostWake(std::shared_ptr<Event> wake);

// A source of messages that lives outside the queue (the thread's sockets). It runs on the
// calling thread, without blocking, at the start of every take, peek, pump and wait of that
// thread, and may post to the thread's windows; so what it posts is delivered in order with
// the other posted messages. While one is installed a wait sleeps at most 10 ms between two
// polls. Returns the one it replaces (empty: none).
using PumpPoller = std::function<void()>;
PumpPoller SetThreadPumpPoller(PumpPoller poller);

}  // namespace zorvik
