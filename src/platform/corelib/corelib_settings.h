// Settings in ini files: the project file (APGetInt, APGetStr, APSetStr), the core settings
// file (APCorvaneGetInt ..., and the CV forms without a file) and any other ini file.
//
// Contract (the file form itself: ini_document.h):
// - A missing file, section or key gives the default. A file that exists but cannot be read
//   gives the defaults too, with one log line (until the file changes), and is never
//   written over.
// - Text-out forms write at most size - 1 characters and a terminator and return the number
//   written; size 0 writes nothing. A null default is the empty text; trailing blanks of a
//   default are dropped, as the original functions do.
// - The integer forms read the value as _wtol does: leading blanks, one sign, decimal digits
//   up to the first other character ("12abc" is 12, "0x1F" is 0, "abc" is 0); a value out of
//   the 32-bit range is clamped. An empty value gives the default.
// - Writes: a null key deletes the section, a null value deletes the key; a null section
//   fails. Only the touched lines change; the file is replaced atomically and missing folders
//   are created. A name or value that the file form cannot hold (a line break, a key with
//   '=' ...) fails with a log line, nothing written. Nonzero on success.
// - Thread-safe. Parsed files are cached per path and re-read when the file changes on disk
//   (its inode, size or modification time); writes of this process update the cache at once.
//   Writers in other processes are not coordinated with: the last writer wins.
// - Values are never logged: settings may hold secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik {

// Any ini file; a null or empty file is the core settings file.
int CVGetPrivateProfileInt(const char16_t* section, const char16_t* key, int defaultValue,
                           const char16_t* file = nullptr);
int CVGetPrivateProfileString(const char16_t* section, const char16_t* key,
                              const char16_t* defaultValue, char16_t* text, int size,
                              const char16_t* file = nullptr);
std::u16string CVGetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue,
                                         std::u16string_view file = {});
int CVWritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file = nullptr);

// The project file. Without an open project reads give the default and writes fail.
int APGetInt(const char16_t* section, const char16_t* key, int defaultValue);
int APGetStr(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
             char16_t* text, int size);
std::u16string APGetStr(std::u16string_view section, std::u16string_view key,
                        std::u16string_view defaultValue = {});
int APSetStr(const char16_t* section, const char16_t* key, const char16_t* value);

class IniDocument;

// Several integers of the project file as APGetInt reads them, with one check of the file:
// for callers that read a group of settings on every request.
class ProjectSettingsSnapshot {
 public:
  ProjectSettingsSnapshot();
  int GetInt(std::u16string_view section, std::u16string_view key, int defaultValue) const;

 private:
  std::shared_ptr<const IniDocument> m_document;
};

// Moves with every write of this process that changed a settings file and with every project
// opened or closed, so that callers keeping values derived from settings know when to derive
// them again. Edits by other programs do not move it.
std::uint64_t SettingsChangeCount();

// The core settings file.
int APCorvaneGetInt(const char16_t* section, const char16_t* key, int defaultValue);
int APCorvaneGetStr(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                    char16_t* text, int size);
std::u16string APCorvaneGetStr(std::u16string_view section, std::u16string_view key,
                               std::u16string_view defaultValue = {});
int APCorvaneSetStr(const char16_t* section, const char16_t* key, const char16_t* value);

}  // namespace zorvik
