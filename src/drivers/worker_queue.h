// The window queue of a host's worker thread: what a driver posts to its own thread with
// ZorvikPostThreadMessage lands here and is taken by the host's message pump.
#pragma once

#include <cstdint>
#include <memory>

namespace zorvik {

class Window;

class DrvWorkerQueue {
 public:
  // Makes a hidden window on the calling thread and makes it that thread's queue.
  DrvWorkerQueue();
  ~DrvWorkerQueue();
  DrvWorkerQueue(const DrvWorkerQueue&) = delete;
  DrvWorkerQueue& operator=(const DrvWorkerQueue&) = delete;

  // The queue of that thread, or null.
  static std::shared_ptr<Window> OfThread(std::uint32_t threadId);

 private:
  std::uint32_t m_threadId;
  std::shared_ptr<Window> m_window;
};

}  // namespace zorvik
