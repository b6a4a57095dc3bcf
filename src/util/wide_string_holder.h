// A NUL-terminated UTF-16 text with room for N characters inside the object, for records that
// are created in large numbers, pooled and copied: texts shorter than N cost no heap call.
// A longer text moves to a heap buffer that the holder keeps for every later text, however
// short, so a pooled record that once needed the heap reuses its buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorvik {

// count characters from the C heap; null when the count does not fit the 32-bit capacity or
// memory runs out.
char16_t* AllocateWideText(std::int64_t count);
void FreeWideText(char16_t* text);
// The heap buffers of AllocateWideText not yet freed, process-wide: tests read it to see that
// an object gives back every buffer it took, whatever the build's allocator caches.
std::int64_t LiveWideTextBuffers();

// The one assignment routine of every holder size: stores a copy of source in the holder made
// of the three fields and returns the buffer now holding it. When a heap buffer cannot be
// had the holder is left with the empty text in its inline buffer (and the failure logged).
char16_t* AssignWideString(char16_t*& heapText, char16_t* inlineText, std::int32_t& capacity,
                           std::int32_t inlineSize, std::u16string_view source);

template <int N>
class CWideStringHolder {
  static_assert(N >= 1, "a holder needs room for the terminator");

 public:
  CWideStringHolder() = default;
  CWideStringHolder(std::u16string_view text) { Assign(text); }
  // A null text is the empty text.
  CWideStringHolder(const char16_t* text) { Assign(Text(text)); }
  // Copies the text, never the heap buffer.
  CWideStringHolder(const CWideStringHolder& other) { Assign(other.view()); }
  CWideStringHolder& operator=(const CWideStringHolder& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  CWideStringHolder& operator=(std::u16string_view text) {
    Assign(text);
    return *this;
  }
  CWideStringHolder& operator=(const char16_t* text) {
    Assign(Text(text));
    return *this;
  }
  ~CWideStringHolder() { FreeWideText(heap_); }

  // Gives the heap buffer back and leaves the empty text inline: for a holder that is emptied
  // for good rather than refilled.
  void FreeBuffer() {
    FreeWideText(heap_);
    heap_ = nullptr;
    capacity_ = 0;
    inline_[0] = u'\0';
  }

  const char16_t* c_str() const { return heap_ ? heap_ : inline_; }
  std::u16string_view view() const { return c_str(); }
  char16_t* GetBuffer() { return heap_ ? heap_ : inline_; }
  int GetLength() const { return static_cast<int>(std::char_traits<char16_t>::length(c_str())); }
  // Characters of the heap buffer; 0 while the text is inline.
  std::int32_t GetCapacity() const { return capacity_; }

  // Room for n characters plus the terminator. A need equal to the capacity still grows, and
  // the first heap buffer made here has exactly the need. false (nothing changed) when
  // memory runs out.
  bool Reserve(std::int64_t n) {
    const std::int64_t need = n + 1;
    if (need < N || (heap_ && need < capacity_)) return true;
    const std::int64_t capacity = std::max(need, 2 * std::int64_t{capacity_});
    char16_t* buffer = AllocateWideText(capacity);
    if (!buffer) return false;
    const char16_t* current = c_str();
    std::char_traits<char16_t>::copy(buffer, current, std::char_traits<char16_t>::length(current) + 1);
    FreeWideText(heap_);
    heap_ = buffer;
    capacity_ = static_cast<std::int32_t>(capacity);
    return true;
  }

  // The appends and Insert leave the text as it was when memory runs out.
  CWideStringHolder& AppendChar(char16_t c) {
    const int length = GetLength();
    if (Reserve(std::int64_t{length} + 2)) {
      char16_t* buffer = GetBuffer();
      buffer[length] = c;
      buffer[length + 1] = u'\0';
    }
    return *this;
  }

  CWideStringHolder& Append(std::u16string_view text) {
    if (Overlaps(text)) return Append(std::u16string(text));
    const int length = GetLength();
    if (!Reserve(std::int64_t{length} + static_cast<std::int64_t>(text.size()) + 1)) return *this;
    const std::size_t room = static_cast<std::size_t>((heap_ ? capacity_ : N) - 1 - length);
    const std::size_t count = std::min(text.size(), room);
    char16_t* buffer = GetBuffer();
    std::char_traits<char16_t>::copy(buffer + length, text.data(), count);
    buffer[length + count] = u'\0';
    return *this;
  }

  // Negative position or count count as 0; returns the new length.
  int Delete(int position, int count) {
    position = std::max(position, 0);
    count = std::max(count, 0);
    const int length = GetLength();
    if (std::int64_t{position} + count > length) count = length - position;
    if (count < 1 || position >= length) return length;
    char16_t* buffer = GetBuffer();
    std::char_traits<char16_t>::move(buffer + position, buffer + position + count,
                                     static_cast<std::size_t>(length - position - count + 1));
    return length - count;
  }

  // A position past the end appends; a negative one changes nothing. Returns the new length.
  int Insert(int position, std::u16string_view text) {
    if (Overlaps(text)) return Insert(position, std::u16string(text));
    const int length = GetLength();
    if (position < 0) return length;
    position = std::min(position, length);
    const auto count = static_cast<std::int64_t>(text.size());
    if (!Reserve(length + count + 1)) return length;
    char16_t* buffer = GetBuffer();
    std::char_traits<char16_t>::move(buffer + position + count, buffer + position,
                                     static_cast<std::size_t>(length - position + 1));
    std::char_traits<char16_t>::copy(buffer + position, text.data(), text.size());
    return static_cast<int>(length + count);
  }

 private:
  static std::u16string_view Text(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
  }

  void Assign(std::u16string_view text) { AssignWideString(heap_, inline_, capacity_, N, text); }

  // Whether text lies in this holder's current buffer, which growing may free.
  bool Overlaps(std::u16string_view text) const {
    const char16_t* buffer = c_str();
    const char16_t* end = buffer + (heap_ ? capacity_ : N);
    return std::greater_equal<const char16_t*>()(text.data(), buffer) &&
           std::less<const char16_t*>()(text.data(), end);
  }

  char16_t inline_[N] = {};
  char16_t* heap_ = nullptr;
  std::int32_t capacity_ = 0;
};

// a's text followed by b's.
template <int N>
CWideStringHolder<N> operator+(const CWideStringHolder<N>& a, const CWideStringHolder<N>& b) {
  CWideStringHolder<N> result(a);
  result.Append(b.view());
  return result;
}

// a's text followed by a line feed.
template <int N>
CWideStringHolder<N> AppendLineFeed(const CWideStringHolder<N>& a) {
  CWideStringHolder<N> result(a);
  result.Append(u"\n");
  return result;
}

}  // namespace zorvik
