/*
 * Gives a driver task a hidden window and turns the messages sent to it into task calls.
 * WindowProc hands each message to OnWndMsg, which routes unsolicited reports, driver commands and
 * the driver's own message range to whichever task is linked; a message it declines is answered
 * with 0. Command texts are split into fields before the task runs them, and the outcome goes back
 * as the message result. Create must come before Handle gives anything but 0.
 */
#include "drivers/driver_window.h"

#include <mutex>

#include "drivers/driver_task.h"
#include "drivers/drv_interface.h"
#include "platform/corelib/corelib_log.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

constexpr char16_t kClassName[] = u"ZorvikDriverWndClass";

void RegisterClassOnce() {
  // Tasks on different threads may create their windows at the same time; call_once lets just one
  // of them register the class.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!WindowClass::IsRegistered(kClassName)) WindowClass::Register(kClassName);
  });
}

}  // namespace

DriverCommandFields SplitDriverCommand(std::u16string_view text) {
  DriverCommandFields fields;
  std::u16string* const targets[] = {&fields.station, &fields.header, &fields.address, &fields.value,
                                     &fields.tagName};
  std::size_t finished = 0;
  // With "x\tSIM\tA\t", tabs 1 and 2 end the dropped fields and tab 3 puts "A" into targets[0],
  // the station. Stopping after seven tabs keeps the index at 4 or below, and fields whose tab
  // never comes stay empty.
  for (std::size_t tab = text.find(u'\t'); tab != std::u16string_view::npos && finished < 7;
       tab = text.find(u'\t')) {
    if (finished >= 2) targets[finished - 2]->assign(text.substr(0, tab));
    ++finished;
    text.remove_prefix(tab + 1);
  }
  return fields;
}

// On another thread the window goes with its owner thread.
CDriverWnd::~CDriverWnd() {
  if (m_window != nullptr && m_window->IsAlive() && m_window->OwnerThreadId() == CurrentThreadId()) Destroy();
}

bool CDriverWnd::Create() {
  RegisterClassOnce();
  m_window = Window::Create(kClassName, kDriverWindowTitle,
                            [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
                              return WindowProc(message, wParam, lParam);
                            });
  CVTrace(m_window != nullptr ? u"Driver window created successful!" : u"Warning: unable to create window!");
  return m_window != nullptr;
}

void CDriverWnd::Destroy() {
  if (m_window == nullptr) return;
  // A window that is already gone only has its pointer released, and a second Destroy does
  // nothing.
  if (m_window->IsAlive()) m_window->Destroy();
  m_window.reset();
}

std::uintptr_t CDriverWnd::Handle() const { return m_window != nullptr ? m_window->Handle() : 0; }

std::intptr_t CDriverWnd::WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::intptr_t result = 0;
  if (OnWndMsg(message, wParam, lParam, result)) return result;
  return 0;
}

bool CDriverWnd::OnWndMsg(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam, std::intptr_t& result) {
  result = 0;
  switch (message) {
    case kDrvUnsolicitedRead:
      if (m_driverTask != nullptr) m_driverTask->ProcessUnsolicitedRead(static_cast<std::intptr_t>(wParam),
                                                                         reinterpret_cast<const char16_t*>(lParam));
      if (m_legacyTask != nullptr) m_legacyTask->OnUnsolicitedRead(wParam, lParam);
      return true;
    case kDrvUnsolicitedWrite:
      if (m_driverTask != nullptr) m_driverTask->ProcessUnsolicitedWrite(static_cast<std::intptr_t>(wParam),
                                                                          reinterpret_cast<const char16_t*>(lParam));
      if (m_legacyTask != nullptr) m_legacyTask->OnUnsolicitedWrite(wParam, lParam);
      return true;
    case kDriverCommandMessage:
      result = OnDriverCommand(reinterpret_cast<char16_t*>(lParam));
      return true;
    default:
      break;
  }
  // The whole range the driver interface gives drivers, 1324 included.
  if (message < kDrvMessageFirst || message > kDrvMessageLast) return false;
  // Each constructor sets only one of the two task pointers, so the order of these checks matters
  // only as a fallback to the legacy task.
  if (m_driverTask != nullptr) {
    result = m_driverTask->ExecuteWindowMessage(message, wParam, lParam);
    return true;
  }
  if (m_legacyTask != nullptr) {
    result = m_legacyTask->OnDriverWindowMessage(message, wParam, lParam);
    return true;
  }
  return false;
}

std::intptr_t CDriverWnd::OnDriverCommand(char16_t* text) {
  // Leaves the text unmarked, so an unchanged first character together with -1 tells the sender
  // that nothing ran.
  if (m_driverTask == nullptr || text == nullptr) return -1;
  // The split has to come before the mark below: in a text that starts with a tab, the mark would
  // overwrite that tab and shift every field by one.
  const DriverCommandFields fields = SplitDriverCommand(text);
  const std::int32_t result =
      m_driverTask->ExecuteDriverCommand(fields.station, fields.header, fields.address, fields.value, fields.tagName);
  // An empty text has no first character to mark.
  if (text[0] != u'\0') text[0] = u'1';
  return result;
}

}  // namespace zorvik
