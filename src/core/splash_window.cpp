/*
 * Decides whether a splash bitmap can be shown, records its state and size, and holds start-up
 * until a minimum display time has passed. Create checks the configured file by its headers alone
 * and sets created_ only on success; Paint, KeepForMinimumTime and the destructor do nothing
 * visible without that flag. The display time is measured from construction, so the object should
 * be built when start-up begins.
 */
#include "core/splash_window.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/win/wait.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kBitmapNameSize = 261;  // 260 characters and the terminator

struct BitmapSize {
  int width;
  int height;
};

// The little-endian fields of the file and information headers of a bitmap file.
class HeaderReader {
 public:
  // Keeps a reference to the bytes, which must outlive the reader. `count` is how many were really
  // read; the rest of the array is zeros, not file content.
  explicit HeaderReader(const std::array<unsigned char, 54>& bytes, std::size_t count)
      : bytes_(bytes), count_(count) {}
  bool Has(std::size_t offset, std::size_t size) const { return offset + size <= count_; }
  // No bounds check here: callers ask Has for the whole header first.
  std::uint32_t U16(std::size_t offset) const { return bytes_[offset] | bytes_[offset + 1] << 8; }
  std::uint32_t U32(std::size_t offset) const {
    // Low half first: the bytes 36 00 00 00 give 0x36, which is 54.
    return U16(offset) | static_cast<std::uint32_t>(U16(offset + 2)) << 16;
  }
  std::int32_t I32(std::size_t offset) const { return static_cast<std::int32_t>(U32(offset)); }

 private:
  const std::array<unsigned char, 54>& bytes_;
  std::size_t count_;
};

// What the device's bitmap loader accepts: a "BM" file with a core (12-byte) or information
// (40 bytes and more) header, one plane, 1 to 32 bits a pixel, and all its pixel bytes.
std::optional<BitmapSize> ReadBitmapSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  const std::uintmax_t fileSize = std::filesystem::file_size(file, error);
  if (!in || error) return std::nullopt;
  std::array<unsigned char, 54> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // A short read is no error by itself, since a file with a core header can have its pixels from
  // byte 26 on; gcount tells Has how far the fields reach.
  const HeaderReader header(bytes, static_cast<std::size_t>(in.gcount()));
  // 18 bytes cover the file header and the size field at offset 14 that tells the two header forms
  // apart.
  if (!header.Has(0, 18) || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;

  const std::uint32_t pixelOffset = header.U32(10);
  const std::uint32_t infoSize = header.U32(14);
  std::int64_t width = 0, height = 0;
  std::uint32_t planes = 0, bitsPerPixel = 0, compression = 0, imageSize = 0;
  if (infoSize == 12 && header.Has(14, 12)) {
    width = header.U16(18);
    height = header.U16(20);
    planes = header.U16(22);
    bitsPerPixel = header.U16(24);
  } else if (infoSize >= 40 && header.Has(14, 40)) {
    width = header.I32(18);
    // Widened to 64 bits before the sign is dropped, so even the lowest 32-bit value has a
    // positive counterpart, which the limit below then rejects.
    height = std::llabs(header.I32(22));  // negative: rows stored top-down
    planes = header.U16(26);
    bitsPerPixel = header.U16(28);
    compression = header.U32(30);
    imageSize = header.U32(34);
  } else {
    return std::nullopt;
  }
  constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
  const bool knownDepth = bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 ||
                          bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
  // The limit of 32767 a side also keeps the pixel byte product far inside 64 bits.
  if (width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF || planes != 1 || !knownDepth)
    return std::nullopt;

  std::uint64_t pixelBytes = 0;
  if (compression == kRgb || compression == kBitFields)
    pixelBytes = static_cast<std::uint64_t>((width * bitsPerPixel + 31) / 32 * 4 * height);
  else if ((compression == kRle8 || compression == kRle4) && imageSize > 0)
    pixelBytes = imageSize;
  else
    return std::nullopt;
  if (pixelOffset < 14 + infoSize || pixelOffset + pixelBytes > fileSize) return std::nullopt;
  return BitmapSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

CSplashWindowDlg::CSplashWindowDlg() : startTick_(TickCount()) {}

CSplashWindowDlg::~CSplashWindowDlg() {
  if (created_) LogLine(LogLevel::Info, u"Splash window closed");
}

// Returns 1 when the splash window is set up, 0 when there is no usable bitmap. The members are
// set only after the bitmap has passed, and a missing one is logged as information because
// start-up goes on without it.
int CSplashWindowDlg::Create() {
  char16_t name[kBitmapNameSize] = {};
  APCorvaneGetStr(u"OEM", u"SplashWnd", u"Splash.bmp", name, kBitmapNameSize);
  const std::u16string path = APCorvaneBinPath(std::u16string_view(name));
  const std::optional<BitmapSize> size =
      path.empty() ? std::nullopt : ReadBitmapSize(ResolvePathNoCase(path));
  if (!size) {
    LogLine(LogLevel::Info,
            FormatWide(u"Splash window not shown: \"%s\" is missing or not a bitmap", path));
    return 0;
  }
  bitmapPath_ = path;
  width_ = size->width;
  height_ = size->height;
  created_ = true;
  topmost_ = true;
  LogLine(LogLevel::Info,
          FormatWide(u"Splash window: \"%s\", %d x %d, topmost, centred on the screen", path,
                     width_, height_));
  return 1;
}

// Counts and logs the paint; before a successful Create it leaves the count alone.
void CSplashWindowDlg::Paint() {
  if (!created_) return;
  ++paintCount_;
  LogLine(LogLevel::Debug, FormatWide(u"Splash window painted (%d x %d)", width_, height_));
}

// Returns the milliseconds waited, 0 when there was no window or the minimum had already passed.
std::uint32_t CSplashWindowDlg::KeepForMinimumTime() {
  if (!created_) return 0;
  int minimum = APCorvaneGetInt(u"OEM", u"SplashWndTime", kDefaultMinimumTimeMs);
  if (minimum < 0) {
    // As an unsigned count it would keep start-up waiting for weeks.
    LogLine(LogLevel::Warning,
            FormatWide(u"[OEM] SplashWndTime=%d is negative; the splash window is not kept", minimum));
    minimum = 0;
  }
  const std::uint32_t elapsed = TicksBetween(startTick_, TickCount());
  // Must precede the subtraction, which is unsigned and would wrap to a huge wait. With a minimum
  // of 3000 and 1200 elapsed the rest is 1800; a minimum of 0 always returns here.
  if (elapsed >= static_cast<std::uint32_t>(minimum)) return 0;
  const std::uint32_t rest = static_cast<std::uint32_t>(minimum) - elapsed;
  topmost_ = true;
  Paint();
  LogLine(LogLevel::Info, FormatWide(u"Splash window kept on screen %u ms more", rest));
  SleepFor(rest);
  return rest;
}

}  // namespace zorvik
