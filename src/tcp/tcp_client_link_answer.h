// The text frames a server sends our TCP client before the framed protocol starts (the answer
// to the greeting) and in request mode: STX, the frame number in decimal, fields each after a
// DLE, ETX; several may come in one read.
//
// Also the numbers of the two small frames of the framed protocol that the client reads
// itself ('V', 'E').
//
// Contract:
// - SplitServerTextFrames reads only the bytes it is given. It ends at the first frame that
//   does not start with STX (InvalidStart) or has no number after it (InvalidNumber); bytes
//   behind the last ETX are not a frame and are only counted in `trailing`.
// - Numbers hold at most nine digits: a longer frame number is InvalidNumber, a longer field
//   reads as 0, so no text can overflow what the client stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik {

// The fields of the link answer (frame 1), each when present.
struct LinkAnswer {
  int linkId = 0;                    // 1 tag protocol, 2 request mode
  std::optional<int> textWidth;      // 2: the server takes UTF-16 text
  std::optional<int> protocol;       // 2 and higher: the protocol-2 frame form
  std::optional<int> protection;     // 0 none, 1 incompatible, other: scrambled
  std::optional<int> acknowledges;   // 1 and higher: write frames are acknowledged
};

struct ServerTextFrame {
  enum class Kind {
    LinkAnswer,     // frame 1
    RequestAnswer,  // frame 0 whose first field is "5": `rest` is what follows it and its DLE
    Error,          // any other frame: `number`, and `errorCode` from the first field
    InvalidStart,   // trace 497; nothing after it was read
    InvalidNumber,  // trace 498; nothing after it was read
  };
  Kind kind = Kind::Error;
  int number = 0;
  int errorCode = 0;
  LinkAnswer link;
  std::span<const std::uint8_t> rest;
};

struct ServerTextFrames {
  std::vector<ServerTextFrame> frames;
  std::size_t trailing = 0;  // bytes behind the last ETX, dropped
};

ServerTextFrames SplitServerTextFrames(std::span<const std::uint8_t> data);

// The version a 'V' frame (command byte first) carries: binary, big-endian in the two bytes
// after 'V', when the first of them, taken as signed, is below "0"; else those two characters
// as a decimal number. Missing bytes read as 0.
int ServerVersionOf(std::span<const std::uint8_t> frame);
// The number an 'E' frame carries after its command byte; nullopt when it holds none.
std::optional<int> ErrorMessageNumber(std::span<const std::uint8_t> frame);

}  // namespace zorvik
