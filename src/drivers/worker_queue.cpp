/*
 * Gives a worker thread a hidden window as its message queue and exports the C calls through which
 * driver libraries post and send messages. Creating a DrvWorkerQueue enters its window in a
 * process-wide map under the creating thread's id; ZorvikPostThreadMessage finds it there and
 * posts to it. Threads share the map, so a mutex guards it, while posting and destroying happen
 * after the lock is released.
 */
#include "drivers/worker_queue.h"

#include <map>
#include <mutex>

#include "drivers/drv_interface.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

constexpr char16_t kClassName[] = u"ZorvikDrvDLLThread";

std::mutex g_lock;
std::map<std::uint32_t, std::shared_ptr<Window>> g_queues;

void RegisterClassOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!WindowClass::IsRegistered(kClassName)) WindowClass::Register(kClassName);
  });
}

}  // namespace

DrvWorkerQueue::DrvWorkerQueue() : m_threadId(CurrentThreadId()) {
  RegisterClassOnce();
  m_window = Window::Create(kClassName, u"",
                            [](Window&, std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; });
  // Without a window the thread is not entered in the map, so OfThread answers null and
  // ZorvikPostThreadMessage returns 0 for it.
  if (!m_window) return;
  std::lock_guard guard(g_lock);
  g_queues[m_threadId] = m_window;
}

DrvWorkerQueue::~DrvWorkerQueue() {
  if (!m_window) return;
  {
    std::lock_guard guard(g_lock);
    // Taken out before the window is destroyed, so that no new lookup can return a window already
    // gone.
    g_queues.erase(m_threadId);
  }
  m_window->Destroy();
}

std::shared_ptr<Window> DrvWorkerQueue::OfThread(std::uint32_t threadId) {
  std::lock_guard guard(g_lock);
  auto it = g_queues.find(threadId);
  // The copied pointer keeps the Window object alive for the caller even after the entry is
  // erased.
  return it == g_queues.end() ? nullptr : it->second;
}

}  // namespace zorvik

// The calls the process exports to its driver libraries.
extern "C" {

__attribute__((visibility("default"))) std::int32_t ZorvikPostMessage(QDrvWindow window, std::uint32_t message,
                                                                     std::uintptr_t wParam, std::intptr_t lParam) {
  const auto target = zorvik::Window::FromHandle(window);
  return target && target->Post(message, wParam, lParam) ? 1 : 0;
}

__attribute__((visibility("default"))) std::intptr_t ZorvikSendMessage(QDrvWindow window, std::uint32_t message,
                                                                      std::uintptr_t wParam, std::intptr_t lParam) {
  const auto target = zorvik::Window::FromHandle(window);
  return target ? target->Send(message, wParam, lParam) : 0;
}

__attribute__((visibility("default"))) std::int32_t ZorvikPostThreadMessage(std::uint32_t threadId,
                                                                           std::uint32_t message,
                                                                           std::uintptr_t wParam,
                                                                           std::intptr_t lParam) {
  const auto target = zorvik::DrvWorkerQueue::OfThread(threadId);
  return target && target->Post(message, wParam, lParam) ? 1 : 0;
}

__attribute__((visibility("default"))) std::uint32_t ZorvikCurrentThreadId() { return zorvik::CurrentThreadId(); }

}  // extern "C"
