// CDriverWnd: the hidden window of a driver task, the driver's way back into its task. A
// driver posts unsolicited reads (0x600) and writes (0x601) and its own messages (1024 to
// 1324) to it; the main frame sends it the driver commands of other processes
// (UM_DRIVER_COMMAND). The window turns each into a call of its task, on the task thread,
// which pumps it.
//
// Contract:
// - Create and Destroy run on the task thread; the window's messages are handled there.
// - A window is linked to exactly one task: a default driver task, or a legacy one through
//   ILegacyDriverWindowTask. Without a link every message gets the default handling (0).
// - A driver command text is changed in place: its first character becomes "1" once the
//   command has run (an empty text stays empty).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik {

class CDriverTask;
class Window;

// What the window calls on a legacy driver task.
class ILegacyDriverWindowTask {
 public:
  virtual ~ILegacyDriverWindowTask() = default;
  virtual void OnUnsolicitedRead(std::uintptr_t wParam, std::intptr_t lParam) = 0;
  virtual void OnUnsolicitedWrite(std::uintptr_t wParam, std::intptr_t lParam) = 0;
  // A driver window message (1024 to 1324).
  virtual std::intptr_t OnDriverWindowMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

// The five command fields of a driver command text. Fields end at a tab; the first two (a
// field of the caller's and the driver name) are dropped, and text behind the last tab
// belongs to no field.
struct DriverCommandFields {
  std::u16string station;
  std::u16string header;
  std::u16string address;
  std::u16string value;
  std::u16string tagName;
};
DriverCommandFields SplitDriverCommand(std::u16string_view text);

inline constexpr std::uint32_t kDriverCommandMessage = 0x57C;  // UM_DRIVER_COMMAND
inline constexpr char16_t kDriverWindowTitle[] = u"ZorvikDriverWnd";

class CDriverWnd {
 public:
  explicit CDriverWnd(CDriverTask* task) : m_driverTask(task) {}
  explicit CDriverWnd(ILegacyDriverWindowTask* task) : m_legacyTask(task) {}
  ~CDriverWnd();
  CDriverWnd(const CDriverWnd&) = delete;
  CDriverWnd& operator=(const CDriverWnd&) = delete;

  // Makes the hidden window on the calling thread and traces the outcome. False when it
  // could not be made.
  bool Create();
  void Destroy();
  // 0 while there is no window.
  std::uintptr_t Handle() const;
  const std::shared_ptr<Window>& GetWindow() const { return m_window; }

  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

 private:
  // The driver window messages; false for any other message, which gets the default handling.
  bool OnWndMsg(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam, std::intptr_t& result);
  std::intptr_t OnDriverCommand(char16_t* text);

  CDriverTask* m_driverTask = nullptr;
  ILegacyDriverWindowTask* m_legacyTask = nullptr;
  std::shared_ptr<Window> m_window;
};

// On the window's thread: dispatches at most one waiting message of the thread (never a quit,
// close or exit command, which stay waiting); nothing without a window.
void PumpDriverWindowMessage(const CDriverWnd* window);

}  // namespace zorvik
