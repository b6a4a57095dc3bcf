/*
 * Alarm and event records are turned into fixed-size little-endian images and back.
 * VisitAlarmImage and VisitEventImage hand every mapped field with its offset to an Io object;
 * passing an ImageWriter or an ImageReader selects the direction at compile time, so both classes
 * must offer the same method names and parameters. Neither class checks bounds: the encoders rely
 * on spans of fixed extent, and the decoders compare the size before the first read. The encoders
 * clear the image before the visit, because the writer skips gaps and the tails of texts.
 */
#include "platform/records/alarm_record_image.h"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>

#include "util/little_endian.h"

namespace zorvik {
namespace {

constexpr std::size_t kHolderImageSize = 140;
constexpr std::size_t kHolderChars = 64;
constexpr std::size_t kHolderTextOffset = 4;  // behind the holder's table word
// The tenth text starts at 20 + 9 * 140 = 1280 and ends at 1420, where the trailing block begins.
constexpr std::size_t kEventFirstText = 20;

// Puts fields into a zeroed image.
class ImageWriter {
 public:
  explicit ImageWriter(std::uint8_t* image) : image_(image) {}

  template <std::integral T>
  void Integer(std::size_t at, T value) {
    // The width follows the type of the record's member, so changing that type changes the image.
    // Negative values are sign-extended and then cut to the width: -3 in 16 bits is stored as FD
    // FF.
    PutLittleEndian(image_ + at, static_cast<std::uint64_t>(value), sizeof(T));
  }
  void Real(std::size_t at, double value) { Integer(at, std::bit_cast<std::uint64_t>(value)); }
  void Time(std::size_t at, FileTime time) { Integer(at, time.ticks); }
  // Up to the terminator: what a cleared field kept behind it stays in the process.
  template <std::size_t N>
  void Chars(std::size_t at, const char16_t (&chars)[N], std::size_t) {
    // N bounds the scan for an array without a terminator. The unnamed length parameter only keeps
    // the signature equal to the reader's.
    for (std::size_t i = 0; i < N && chars[i] != u'\0'; ++i) Integer(at + 2 * i, chars[i]);
  }
  // Reads no further than the image keeps: a long text is not measured first.
  void Text(std::size_t at, const CWideStringHolder<64>& text) {
    const char16_t* chars = text.c_str();
    // Stopping at 63 characters leaves the 64th at its zero from the initial fill, which is the
    // terminator.
    for (std::size_t i = 0; i < kHolderChars - 1 && chars[i] != u'\0'; ++i)
      Integer(at + kHolderTextOffset + 2 * i, chars[i]);
  }
  template <std::size_t N>
  void Bytes(std::size_t at, const std::array<std::uint8_t, N>& bytes) {
    std::memcpy(image_ + at, bytes.data(), N);
  }

 private:
  std::uint8_t* image_;
};

// Reads fields from an image known to be whole.
class ImageReader {
 public:
  explicit ImageReader(const std::uint8_t* image) : image_(image) {}

  template <std::integral T>
  void Integer(std::size_t at, T& value) {
    // The cast back to a signed T restores the sign: 0xFFFD read into 16 bits becomes -3.
    value = static_cast<T>(GetLittleEndian(image_ + at, sizeof(T)));
  }
  void Real(std::size_t at, double& value) { value = std::bit_cast<double>(GetLittleEndian(image_ + at, 8)); }
  void Time(std::size_t at, FileTime& time) { time.ticks = GetLittleEndian(image_ + at, 8); }
  // Characters from maxLength on are the field's terminators, whatever the image holds.
  template <std::size_t N>
  void Chars(std::size_t at, char16_t (&chars)[N], std::size_t maxLength) {
    for (std::size_t i = 0; i < N; ++i)
      chars[i] = i < maxLength ? static_cast<char16_t>(GetLittleEndian(image_ + at + 2 * i, 2)) : u'\0';
  }
  void Text(std::size_t at, CWideStringHolder<64>& text) {
    // There is no room for a terminator here; the explicit count passed below makes one
    // unnecessary, even when all 64 characters are in use.
    char16_t chars[kHolderChars];
    std::size_t count = 0;
    for (; count < kHolderChars; ++count) {
      chars[count] = static_cast<char16_t>(GetLittleEndian(image_ + at + kHolderTextOffset + 2 * count, 2));
      if (chars[count] == u'\0') break;
    }
    text = std::u16string_view(chars, count);
  }
  template <std::size_t N>
  void Bytes(std::size_t at, std::array<std::uint8_t, N>& bytes) {
    std::memcpy(bytes.data(), image_ + at, N);
  }

 private:
  const std::uint8_t* image_;
};

// The one table of the alarm image, for both directions (Record is const when writing).
template <typename Record, typename Io>
void VisitAlarmImage(Record& r, Io& io) {
  // Offsets that no line names, such as 10 and 11 behind the 16-bit Key.extra, are padding: zero
  // after encoding and ignored when decoding.
  io.Integer(0, r.Key.tag);
  io.Integer(2, r.Key.index);
  io.Integer(4, r.Key.member);
  io.Integer(6, r.Key.field);
  io.Integer(8, r.Key.extra);
  io.Integer(12, r.Flags.word);
  io.Integer(16, r.Group);
  io.Real(24, r.Value);
  io.Time(32, r.ActivationTime);
  io.Time(40, r.AckTime);
  io.Time(48, r.NormTime);
  io.Chars(56, r.Selection, CAlarmRecord::kSelectionSize - 1);
  // Holders follow each other in steps of 140: 72, 212, 352 and 492, ending at 632 where the
  // station starts.
  io.Text(72, r.Message);
  io.Text(212, r.User);
  io.Text(352, r.Comment);
  io.Text(492, r.UserText);
  io.Chars(632, r.Station, CAlarmRecord::kStationMaxLength);
  io.Real(672, r.PreviousValue);
  io.Integer(680, r.Bias);
  io.Text(684, r.KeyText);
  io.Text(824, r.Text6);
  io.Text(964, r.CustomFields);
  io.Integer(1104, r.SourceDefinition);
  io.Integer(1108, r.SourceKind);
  // The last field is four bytes wide and must end exactly at the image size.
  static_assert(1108 + 4 == kAlarmRecordImageSize);
}

template <typename Record, typename Io>
void VisitEventImage(Record& r, Io& io) {
  io.Integer(4, r.EventType);
  io.Integer(6, r.SecondWord);
  io.Time(8, r.EventTime);
  io.Integer(16, r.HeaderWord);
  // The order of kEventRecordTexts is part of the format, since entry i lands at 20 + 140 * i;
  // entry 3 is at 440.
  for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i)
    io.Text(kEventFirstText + i * kHolderImageSize, r.*kEventRecordTexts[i]);
  io.Bytes(kEventRecordImageSize - CEventRecord::kTrailingBlockSize, r.TrailingBlock);
  // 20 + 10 * 140 + 32 = 1452. The count is written as a literal, so it has to agree with the
  // number of entries visited above.
  static_assert(kEventFirstText + 10 * kHolderImageSize + CEventRecord::kTrailingBlockSize == kEventRecordImageSize);
}

}  // namespace

void EncodeAlarmRecordImage(const CAlarmRecord& record, std::span<std::uint8_t, kAlarmRecordImageSize> image) {
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  ImageWriter writer(image.data());
  VisitAlarmImage(record, writer);
}

bool DecodeAlarmRecordImage(std::span<const std::uint8_t> image, CAlarmRecord& record) {
  // This test must come before the visit, which writes to the record field by field and could not
  // undo a partial decode.
  if (image.size() < kAlarmRecordImageSize) return false;
  ImageReader reader(image.data());
  VisitAlarmImage(record, reader);
  return true;
}

void EncodeEventRecordImage(const CEventRecord& record, std::span<std::uint8_t, kEventRecordImageSize> image) {
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  ImageWriter writer(image.data());
  VisitEventImage(record, writer);
}

bool DecodeEventRecordImage(std::span<const std::uint8_t> image, CEventRecord& record) {
  if (image.size() < kEventRecordImageSize) return false;
  ImageReader reader(image.data());
  VisitEventImage(record, reader);
  return true;
}

}  // namespace zorvik
