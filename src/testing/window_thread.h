// A window of its own thread for tests that send to a module window from elsewhere.
#pragma once

#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace zorvik::test {

// A thread that owns one window and runs its message loop until WM_QUIT reaches it.
class WindowThread {
 public:
  WindowThread(std::u16string_view windowClass, WindowProcedure procedure) {
    if (!WindowClass::IsRegistered(windowClass)) WindowClass::Register(windowClass);
    std::promise<void> ready;
    m_thread = std::thread([&, procedure = std::move(procedure)]() mutable {
      m_window = Window::Create(windowClass, u"Module", std::move(procedure));
      m_threadId = CurrentThreadId();
      ready.set_value();
      RunMessageLoop();
      m_window->Destroy();
    });
    ready.get_future().wait();
  }
  ~WindowThread() { Stop(); }
  // Returns once every message posted before has been handled.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_window->Post(WM_QUIT);
    m_thread.join();
  }
  std::uintptr_t Handle() const { return m_window->Handle(); }
  std::uint32_t ThreadId() const { return m_threadId; }

 private:
  std::shared_ptr<Window> m_window;
  std::uint32_t m_threadId = 0;
  std::thread m_thread;
};

}  // namespace zorvik::test
