// Request mode of our TCP client: numbered text frames that register a worksheet's rows as a
// group, send one value each, and release the group; and the group's value answers.
//
// Contract:
// - Frame numbers run from 2 to 32000, then from 2 again, shared by every frame of a socket.
// - Names go out in upper case, texts as Windows-1252.
// - The answer parser reads only the bytes it is given; it keeps the items before a missing
//   DLE and reports the fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

class RequestCounter {
 public:
  static constexpr int kFirst = 2;
  static constexpr int kLast = 32000;
  int Take() {
    const int number = m_next;
    m_next = m_next >= kLast ? kFirst : m_next + 1;
    return number;
  }
  int Next() const { return m_next; }

 private:
  int m_next = kFirst;
};

// Names of the rows in order; a row without a local tag is a single space, so that the row
// numbers of the answers stay aligned.
std::string GroupRegistrationFrame(int number, int sheet, const std::vector<std::u16string>& names);
std::string ValueRequestFrame(int number, std::u16string_view name, std::u16string_view value);
std::string GroupReleaseFrame(int number, int sheet);

struct RequestAnswerItem {
  int status = 0;
  int row = 0;  // from 1
  std::u16string value;
};
enum class RequestAnswerFault { None, MissingDle, WrongGroup };
// The text after "5" and its DLE: group, count, then per item status, row and value.
RequestAnswerFault ParseRequestAnswer(std::span<const std::uint8_t> rest, int sheet,
                                      std::vector<RequestAnswerItem>& items);

}  // namespace zorvik
