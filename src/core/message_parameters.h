// Texts and records that code of this process hands to the main window by address (lParam).
// The main window touches an lParam as an address only when it was handed over or lent
// here: a number that came from another process, or any stray value, is never taken for a
// pointer, whatever path the message took.
//
// - A handed-over text belongs to the receiver, which takes it (and so frees it); the
//   sender takes it back when the message could not be delivered.
// - A lent record stays the sender's and is registered only while the lender lives, which
//   spans the send that carries it.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

// A heap copy of `text` for a message whose receiver frees it; its lParam.
std::intptr_t HandOverText(std::u16string_view text);
// The text of a handed-over lParam, freed and unregistered; empty for any other value.
std::optional<std::u16string> TakeHandedText(std::intptr_t lParam);

// Registers an address for the life of this object.
class LentParameter {
 public:
  explicit LentParameter(const void* address, std::size_t bytes = 0);
  ~LentParameter();
  LentParameter(const LentParameter&) = delete;
  LentParameter& operator=(const LentParameter&) = delete;

  std::intptr_t lParam() const { return reinterpret_cast<std::intptr_t>(m_address); }

 private:
  const void* m_address;
};

// Whether lParam is an address lent right now.
bool IsLentParameter(std::intptr_t lParam);
// The room the lender gave with lParam, in bytes; 0 when it gave none.
std::size_t LentParameterBytes(std::intptr_t lParam);

// Whether a client outside the run-time's own code (an automation or remote client) may hand
// message `messageId` on with its lParam: false for the ids whose receivers read lParam as an
// address (texts and records handed over or lent, write-state records), which only the
// run-time's own code can make.
bool IsPlainValueMessage(std::uint32_t messageId);

// The record of WM_COPYDATA: the sender's kind of data and its bytes, lent for the send.
struct CopyDataRecord {
  std::uint64_t dwData = 0;
  std::uint32_t cbData = 0;
  const std::uint8_t* lpData = nullptr;
};

}  // namespace zorvik
