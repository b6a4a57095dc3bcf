// E-mail definition archives written byte by byte as the development environment writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik::test {

// An archive written byte by byte as the development environment writes it.
struct Archive {
  Bytes bytes;
  Archive& Word(std::uint16_t value) { return Put(value, 2); }
  Archive& Dword(std::uint32_t value) { return Put(value, 4); }
  // An ANSI string: one length byte below 255, else 0xFF and a 16-bit length.
  Archive& Ansi(std::string_view text) {
    if (text.size() < 0xFF) {
      Put(text.size(), 1);
    } else {
      Put(0xFF, 1).Put(text.size(), 2);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // A Unicode string: the marker 0xFF 0xFFFE, then the length in characters.
  Archive& Unicode(std::u16string_view text) {
    Put(0xFF, 1).Put(0xFFFE, 2).Put(text.size(), 1);
    const Bytes chars = test::Utf16Le(text);
    bytes.insert(bytes.end(), chars.begin(), chars.end());
    return *this;
  }
  Archive& Text(std::u16string_view text, bool unicode) { return unicode ? Unicode(text) : Ansi(Utf16ToCp1252(text)); }
  std::size_t Size() const { return bytes.size(); }

 private:
  Archive& Put(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
};

// A full definition file of the given version; every value differs from its default.
struct DefinitionFile {
  std::uint16_t version = 2;
  bool unicode = true;
  std::uint16_t columns = 15;
  std::u16string subject = u"Alarm in {Area}";
  std::size_t sendTriggerOffset = 0;  // where the send trigger's string starts

  Bytes Build() {
    Archive a;
    a.Word(version).Word(1).Text(u"ops@plant", unicode).Text(u"", unicode).Text(u"boss@plant", unicode);
    a.Word(1).Text(subject, unicode).Word(1);
    if (version >= 2) a.Word(1);
    a.Word(0).Word(1).Word(1).Text(u"MailStatus", unicode).Text(u"MailError", unicode);
    for (std::uint16_t part : {0, 1, 0, 1, 0, 1, 1}) a.Word(part);
    a.Word(columns);
    for (std::uint16_t i = 0; i < columns; ++i) a.Word(i % 2);
    for (std::uint16_t i = 0; i < columns; ++i) a.Word(static_cast<std::uint16_t>(columns - 1 - i));
    a.Text(u" - ", unicode);
    sendTriggerOffset = a.Size();
    a.Text(u"SendNow", unicode);
    if (version >= 1) {
      a.Text(u"250", unicode);
    } else {
      a.Dword(250);
    }
    a.Text(u"MailCount", unicode).Text(u"MailClear", unicode).Text(u"MailMute", unicode);
    return a.bytes;
  }
};

}  // namespace zorvik::test
