/*
 * Keeps a tree of keys and values in one sorted map and mirrors it to a text file. Load parses the
 * file once, in the constructor; afterwards reads are answered from m_keys. A change copies
 * m_keys, edits the copy and hands it to Commit, which swaps it in and writes the whole text, so a
 * refused change leaves m_keys untouched. m_lock is not recursive: the methods that start a read
 * or a change take it, while FindValue, AddKey and Commit must not.
 */
#include "platform/win/registry.h"


#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// "A\\B\" -> "A\B"; empty when the path has no name or a control character (which the file
// format could not hold in a key line).
std::u16string NormalizeKeyPath(std::u16string_view path) {
  std::u16string result;
  std::size_t start = 0;
  // The inclusive bound lets a trailing '\' give one last empty part, since substr(size()) is
  // still valid. After the last part start is size() + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      if (!result.empty()) result.push_back(u'\\');
      result.append(part);
    }
    start = end + 1;
  }
  for (char16_t ch : result) {
    if (ch < 0x20) return {};
  }
  return result;
}

// Quoted text of the file: '\' and '"' escaped, control characters as \xHH.
std::string Quote(std::u16string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Works on UTF-8 bytes, so characters beyond ASCII pass through unchanged. A line feed becomes
  // \x0a, which keeps each value on one line for the getline in Load.
  for (char ch : Utf16ToUtf8(text)) {
    // Unsigned, because bytes from 0x80 up are negative where char is signed and would then pass
    // the test for control characters.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Gives -1 for anything that is not a hex digit. Both cases are accepted, though Quote writes
// lower case.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads a quoted text at `pos` (which must hold '"'); advances `pos` past the closing quote.
std::optional<std::u16string> Unquote(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  // An escape stands for one byte, not one character, so the UTF-8 is decoded only when the whole
  // text has been collected.
  std::string bytes;
  for (++pos; pos < line.size(); ++pos) {
    char ch = line[pos];
    if (ch == '"') {
      ++pos;
      return Utf8ToUtf16(bytes);
    }
    if (ch != '\\') {
      bytes.push_back(ch);
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    if (line[pos] == '\\' || line[pos] == '"') {
      bytes.push_back(line[pos]);
    } else if (line[pos] == 'x' && pos + 2 < line.size() && HexDigit(line[pos + 1]) >= 0 &&
               HexDigit(line[pos + 2]) >= 0) {
      // "\x0a" gives 0 * 16 + 10 = 10, a line feed. Adding 2 leaves pos on the second digit, and
      // the loop's ++pos then steps past it.
      bytes.push_back(static_cast<char>(HexDigit(line[pos + 1]) * 16 + HexDigit(line[pos + 2])));
      pos += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

RegistryStore::RegistryStore(std::filesystem::path file) : m_file(std::move(file)) { Load(); }

RegistryStore::Key* RegistryStore::AddKey(Keys& keys, std::u16string_view path) {
  std::u16string normal = NormalizeKeyPath(path);
  if (normal.empty()) {
    LogLine(LogLevel::Error, FormatWide(u"Registry: \"%s\" is not a valid key path", path));
    return nullptr;
  }
  Key* key = nullptr;
  std::size_t end = 0;
  do {
    // For "A\B\C" the ends are 1, 3 and npos, so the prefixes are "A", "A\B" and the full path,
    // and each is added when absent. The search may begin at index 1 because a normalized path
    // does not start with '\'.
    end = normal.find(u'\\', end + 1);
    std::u16string prefix = normal.substr(0, end);
    auto [it, added] = keys.try_emplace(ToLowerWide(prefix));
    if (added) it->second.path = prefix;
    key = &it->second;
  } while (end != std::u16string::npos);
  return key;
}

bool RegistryStore::KeyExists(std::u16string_view key) const {
  std::lock_guard guard(m_lock);
  // An invalid path normalizes to an empty one, which AddKey does not store, so it counts as
  // absent and nothing is logged.
  return m_keys.count(ToLowerWide(NormalizeKeyPath(key))) != 0;
}

bool RegistryStore::CreateKey(std::u16string_view key) {
  std::lock_guard guard(m_lock);
  if (m_keys.count(ToLowerWide(NormalizeKeyPath(key)))) return true;
  Keys keys = m_keys;
  return AddKey(keys, key) && Commit(std::move(keys));
}

bool RegistryStore::DeleteKey(std::u16string_view key) {
  std::lock_guard guard(m_lock);
  const std::u16string lower = ToLowerWide(NormalizeKeyPath(key));
  if (!m_keys.count(lower)) return false;
  Keys keys = m_keys;
  keys.erase(lower);
  // With the '\' appended, deleting "HKLM\A" matches "hklm\a\b" but not "hklm\ab". The subkeys
  // need a search of their own because they may not directly follow the key: "hklm\a b" sorts
  // between them, as a space is lower than '\'.
  const std::u16string below = lower + u'\\';
  for (auto it = keys.lower_bound(below);
       it != keys.end() && it->first.compare(0, below.size(), below) == 0;)
    it = keys.erase(it);
  return Commit(std::move(keys));
}

// The pointer leads into m_keys, so the caller must hold m_lock and be done with the pointer
// before releasing it.
const RegistryStore::Value* RegistryStore::FindValue(std::u16string_view key,
                                                     std::u16string_view name) const {
  auto keyIt = m_keys.find(ToLowerWide(NormalizeKeyPath(key)));
  if (keyIt == m_keys.end()) return nullptr;
  auto valueIt = keyIt->second.values.find(ToLowerWide(name));
  return valueIt == keyIt->second.values.end() ? nullptr : &valueIt->second;
}

// `field` selects the member that belongs to `type`. The result is copied while the lock is held,
// so the caller keeps nothing that a later change could invalidate.
template <typename T>
std::optional<T> RegistryStore::Read(std::u16string_view key, std::u16string_view name,
                                     RegistryValueType type, T Value::*field) const {
  std::lock_guard guard(m_lock);
  const Value* value = FindValue(key, name);
  if (!value || value->type != type) return std::nullopt;
  return value->*field;
}

std::optional<std::uint32_t> RegistryStore::GetDword(std::u16string_view key,
                                                     std::u16string_view name) const {
  return Read(key, name, RegistryValueType::Dword, &Value::dword);
}

std::optional<std::u16string> RegistryStore::GetString(std::u16string_view key,
                                                       std::u16string_view name) const {
  return Read(key, name, RegistryValueType::String, &Value::text);
}

bool RegistryStore::SetDword(std::u16string_view key, std::u16string_view name,
                             std::uint32_t value) {
  return SetValue(key, Value{std::u16string(name), RegistryValueType::Dword, value, {}});
}

bool RegistryStore::SetString(std::u16string_view key, std::u16string_view name,
                              std::u16string_view value) {
  return SetValue(key,
                  Value{std::u16string(name), RegistryValueType::String, 0, std::u16string(value)});
}

bool RegistryStore::SetValue(std::u16string_view key, Value value) {
  std::lock_guard guard(m_lock);
  Keys keys = m_keys;
  Key* target = AddKey(keys, key);
  if (!target) return false;
  // `value` is passed as an lvalue and so copied, which leaves it intact for the branch below.
  // Writing "DUMPENABLED" = 1 over "DumpEnabled" = 0 keeps the name "DumpEnabled" and takes the 1.
  auto [it, added] = target->values.try_emplace(ToLowerWide(value.name), value);
  if (!added) {
    value.name = it->second.name;  // the first spelling stays
    it->second = std::move(value);
  }
  return Commit(std::move(keys));
}

bool RegistryStore::DeleteValue(std::u16string_view key, std::u16string_view name) {
  std::lock_guard guard(m_lock);
  if (!FindValue(key, name)) return false;
  Keys keys = m_keys;
  // FindValue has just succeeded under the same lock, so operator[] finds the key and does not add
  // one. The key stays even when its last value goes.
  keys[ToLowerWide(NormalizeKeyPath(key))].values.erase(ToLowerWide(name));
  return Commit(std::move(keys));
}

namespace {

// A template because RegistryStore::Keys is private and cannot be named here. Map order makes the
// text depend on the content alone, which Commit relies on to detect a change.
template <typename Keys>
std::string FileText(const Keys& keys) {
  std::string text = "; Zorvik registry\n";
  for (const auto& [lower, key] : keys) {
    text += "[" + Utf16ToUtf8(key.path) + "]\n";
    for (const auto& [lowerName, value] : key.values) {
      text += Quote(value.name) + "=";
      if (value.type == RegistryValueType::Dword) {
        char hex[16];
        // "dword:" and eight digits take 14 characters, 15 with the terminator. Load insists on
        // exactly this length.
        std::snprintf(hex, sizeof hex, "dword:%08x", value.dword);
        text += hex;
      } else {
        text += Quote(value.text);
      }
      text += "\n";
    }
  }
  return text;
}

}  // namespace

// Comparing the two texts tells whether anything changed. The text holds the whole registry, so
// the first write that succeeds after failures also saves the earlier changes, while comments and
// skipped lines of the old file are lost.
bool RegistryStore::Commit(Keys keys) {
  const std::string text = FileText(keys);
  if (text == FileText(m_keys)) return true;
  m_keys = std::move(keys);
  if (m_file.empty()) return true;
  std::error_code error;
  if (!WriteFileAtomically(m_file, text, error)) {
    if (!m_writeFailing)
      LogLine(LogLevel::Error, FormatWide(u"Registry file \"%hs\" cannot be written (%hs): its values are kept in "
                                          u"memory for this run only",
                                          m_file.string(), error.message()));
    m_writeFailing = true;
    return true;
  }
  m_writeFailing = false;
  return true;
}

// Adds straight to m_keys without Commit, so loading writes nothing. It takes no lock because it
// runs inside the constructor.
void RegistryStore::Load() {
  std::ifstream in(m_file, std::ios::binary);
  if (!in) return;
  Key* key = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    bool good = false;
    if (line[0] == '[' && line.back() == ']') {
      // A path that AddKey refuses sets key to null, so the value lines after it are skipped and
      // do not land in the previous key.
      key = AddKey(m_keys, Utf8ToUtf16(std::string_view(line).substr(1, line.size() - 2)));
      good = key != nullptr;
    } else if (key) {
      std::size_t pos = 0;
      std::optional<std::u16string> name = Unquote(line, pos);
      // Computed before the checks below, so the min keeps substr from throwing when Unquote
      // stopped at the end of the line.
      std::string_view rest = std::string_view(line).substr(std::min(pos + 1, line.size()));
      if (name && pos < line.size() && line[pos] == '=') {
        Value value{*name, RegistryValueType::Dword, 0, {}};
        // 14 is "dword:" plus eight digits, which cannot overflow 32 bits. "dword:2a" is too
        // short, goes to Unquote and fails there for want of a quote.
        if (rest.size() == 14 && rest.substr(0, 6) == "dword:") {
          const char* end = rest.data() + rest.size();
          // Reaching `end` proves that all eight characters were hex digits.
          good = std::from_chars(rest.data() + 6, end, value.dword, 16).ptr == end;
        } else {
          std::size_t textPos = pos + 1;
          std::optional<std::u16string> text = Unquote(line, textPos);
          // Text after the closing quote makes the line unreadable.
          good = text && textPos == line.size();
          value.type = RegistryValueType::String;
          if (text) value.text = std::move(*text);
        }
        // When a name occurs twice under a key, the later line wins, spelling included.
        if (good) key->values[ToLowerWide(value.name)] = std::move(value);
      }
    }
    if (!good)
      LogLine(LogLevel::Warning,
              FormatWide(u"Registry file \"%hs\", line %d cannot be read: skipped", m_file.string(),
                         number));
  }
}

}  // namespace zorvik
