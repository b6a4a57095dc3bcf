/*
 * Stores and loads graphs of objects as a byte stream in which each class and object is written in
 * full once and afterwards named by its number. Classes and objects share one sequence of numbers,
 * kept in m_storeMap when storing and in m_loadMap when loading, and both directions must hand
 * them out in the same order. WriteObject and ReadObject handle the class first and then call the
 * object's Serialize, which may come back to the archive for nested objects. Failures detected
 * here are logged and thrown as CArchiveException.
 */
#include "util/archive.h"


#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// Does not return: callers use pointers and values after their check without a further test,
// relying on the throw.
void CArchive::Fail(CArchiveException::Cause cause, const std::u16string& reason) const {
  const std::u16string line = u"Archive: " + reason + FormatWide(u" (at byte %u)", m_buffer.GetPosition());
  LogLine(LogLevel::Error, line);
  throw CArchiveException(cause, Utf16ToUtf8(line));
}

std::u16string CArchive::ClassName(const CObject& object) {
  // Gives "?" for an object without a run-time class, so it can be used while reporting an error.
  const CRuntimeClass* runtimeClass = object.GetRuntimeClass();
  return runtimeClass ? Utf8ToUtf16(runtimeClass->m_lpszClassName) : std::u16string(u"?");
}

void CArchive::RequireMode(Mode mode) const {
  if (m_mode == mode) return;
  // The cause names what the archive is, not what was asked: a store request on a loading archive
  // reports readOnly.
  if (mode == store) Fail(CArchiveException::readOnly, u"a write to an archive that loads");
  Fail(CArchiveException::writeOnly, u"a read from an archive that stores");
}

void CArchive::CheckWritten() const {
  if (m_buffer.WriteFailed()) Fail(CArchiveException::generic, u"the stream cannot grow");
}

void CArchive::WriteWord(std::uint16_t value) {
  RequireMode(store);
  m_buffer.WriteInt16(value);
  CheckWritten();
}

void CArchive::WriteDWord(std::uint32_t value) {
  RequireMode(store);
  m_buffer.WriteInt32(value);
  CheckWritten();
}

void CArchive::WriteDouble(double value) {
  RequireMode(store);
  m_buffer.WriteDouble(value);
  CheckWritten();
}

void CArchive::WriteString(std::u16string_view text) {
  RequireMode(store);
  m_buffer.WriteString(text, true);
  CheckWritten();
}

void CArchive::WriteCount(std::uint32_t count) {
  // 0xFFFF is the mark for a long count, so 65534 takes one word, while 65535 already takes the
  // mark and a double word. ReadCount depends on the same limit.
  if (count < 0xFFFF) {
    WriteWord(static_cast<std::uint16_t>(count));
    return;
  }
  WriteWord(0xFFFF);
  WriteDWord(count);
}

std::uint32_t CArchive::NextIndex(std::size_t mapCount) const {
  if (mapCount > kMaxMapCount) Fail(CArchiveException::badIndex, u"more objects than an archive can number");
  return static_cast<std::uint32_t>(mapCount);
}

void CArchive::WriteClass(const CRuntimeClass& runtimeClass) {
  // A class stored before is written as its number with the class bit set, for example kClassTag |
  // 5. Numbers from kBigObjectTag up do not fit the word and follow that mark as a double word.
  const auto known = m_storeMap.find(&runtimeClass);
  if (known != m_storeMap.end()) {
    if (known->second < kBigObjectTag) {
      WriteWord(static_cast<std::uint16_t>(kClassTag | known->second));
    } else {
      WriteWord(kBigObjectTag);
      WriteDWord(kBigClassTag | known->second);
    }
    return;
  }
  const std::string_view name = runtimeClass.m_lpszClassName;
  if (name.size() > kMaxClassNameLength)
    Fail(CArchiveException::badClass, u"the class name '" + Utf8ToUtf16(name) + u"' is too long to store");
  // ReadClass reads schema, length and name in exactly this order.
  WriteWord(kNewClassTag);
  WriteWord(runtimeClass.m_wSchema);
  WriteWord(static_cast<std::uint16_t>(name.size()));
  m_buffer.Write(name.data(), name.size());
  CheckWritten();
  // The new number is one above the entries so far, which leaves 0 for the null object. The class
  // gets its number before the object that brought it in.
  m_storeMap.emplace(&runtimeClass, NextIndex(m_storeMap.size() + 1));
}

void CArchive::WriteObject(CObject* object) {
  RequireMode(store);
  if (!object) {
    WriteWord(kNullTag);
    return;
  }
  // Objects are recognised by address, so they must stay alive until storing ends; a new object at
  // a reused address would be written as a reference to the old one.
  const auto known = m_storeMap.find(object);
  if (known != m_storeMap.end()) {
    if (known->second < kBigObjectTag) {
      WriteWord(static_cast<std::uint16_t>(known->second));
    } else {
      WriteWord(kBigObjectTag);
      WriteDWord(known->second);
    }
    return;
  }
  const CRuntimeClass* runtimeClass = object->GetRuntimeClass();
  if (!runtimeClass) Fail(CArchiveException::badClass, u"an object without a run-time class");
  WriteClass(*runtimeClass);
  // Numbered before its contents are written, so that a cycle ends in a reference and the numbers
  // of nested objects follow, as they do when loading.
  m_storeMap.emplace(object, NextIndex(m_storeMap.size() + 1));
  object->Serialize(*this);
}

void CArchive::ReadBytes(void* destination, std::size_t n) {
  RequireMode(load);
  if (!m_buffer.Read(destination, n)) Fail(CArchiveException::endOfFile, u"the data ends early");
}

std::uint16_t CArchive::ReadWord() {
  RequireMode(load);
  std::uint16_t value = 0;
  if (!m_buffer.ReadInt16(value)) Fail(CArchiveException::endOfFile, u"the data ends early");
  return value;
}

std::uint32_t CArchive::ReadDWord() {
  RequireMode(load);
  std::uint32_t value = 0;
  if (!m_buffer.ReadInt32(value)) Fail(CArchiveException::endOfFile, u"the data ends early");
  return value;
}

double CArchive::ReadDouble() {
  RequireMode(load);
  double value = 0;
  if (!m_buffer.ReadDouble(value)) Fail(CArchiveException::endOfFile, u"the data ends early");
  return value;
}

std::u16string CArchive::ReadString() {
  RequireMode(load);
  CWideStringHolder<64> text;
  if (!m_buffer.ReadString(text)) Fail(CArchiveException::endOfFile, u"the data ends inside a text");
  return std::u16string(text.view());
}

std::uint32_t CArchive::ReadCount() {
  const std::uint16_t count = ReadWord();
  return count == 0xFFFF ? ReadDWord() : count;
}

const CRuntimeClass& CArchive::ReadClass(std::uint32_t tag, bool newClass) {
  if (!newClass) {
    const std::uint32_t index = tag & ~kBigClassTag;
    // The entry must exist and hold a class; a number that belongs to an object gives no pointer
    // and fails as well.
    const auto* entry = index < m_loadMap.size() ? std::get_if<const CRuntimeClass*>(&m_loadMap[index]) : nullptr;
    if (!entry) Fail(CArchiveException::badIndex, FormatWide(u"class reference %u names no class read before", index));
    return **entry;
  }
  const std::uint16_t schema = ReadWord();
  const std::uint16_t length = ReadWord();
  // The length comes from the data, so it is checked before the buffer for the name is made.
  if (length > kMaxClassNameLength) Fail(CArchiveException::badClass, FormatWide(u"a class name of %u characters", length));
  std::string name(length, '\0');
  ReadBytes(name.data(), length);
  const CRuntimeClass* runtimeClass = FindRuntimeClass(name);
  if (!runtimeClass || !runtimeClass->m_pfnCreateObject)
    Fail(CArchiveException::badClass, u"unknown class '" + Cp1252ToUtf16(name) + u"'");
  // The schema must match exactly; an older one is refused just like a newer one.
  if (runtimeClass->m_wSchema != schema)
    Fail(CArchiveException::badSchema, FormatWide(u"class '%s' stored with schema %u, this program reads schema %u",
                                                  Utf8ToUtf16(name), schema, runtimeClass->m_wSchema));
  m_loadMap.emplace_back(runtimeClass);
  // Called only for its limit check; the number itself is the position in m_loadMap.
  NextIndex(m_loadMap.size());
  return *runtimeClass;
}

std::shared_ptr<CObject> CArchive::ReadObject() {
  const std::uint16_t word = ReadWord();
  const bool newClass = word == kNewClassTag;
  std::uint32_t tag = 0;
  if (word == kBigObjectTag) {
    tag = ReadDWord();
  } else {
    // Moves the class bit of the word up to its place in the double word, so that one test on
    // kBigClassTag serves both the short and the long form.
    tag = (static_cast<std::uint32_t>(word & kClassTag) << 16) | (word & ~kClassTag);
  }
  if (!newClass && !(tag & kBigClassTag)) {
    if (tag == 0) return nullptr;
    // A number that belongs to a class is refused here too, because the entry holds another type.
    const auto* entry = tag < m_loadMap.size() ? std::get_if<std::shared_ptr<CObject>>(&m_loadMap[tag]) : nullptr;
    if (!entry) Fail(CArchiveException::badIndex, FormatWide(u"object reference %u names no object read before", tag));
    return *entry;
  }
  const CRuntimeClass& runtimeClass = ReadClass(tag, newClass);
  // The shared pointer owns the object from here on, so it is released if its loading throws and
  // nothing else holds it.
  std::shared_ptr<CObject> object(runtimeClass.CreateObject());
  if (!object) Fail(CArchiveException::badClass, u"class '" + Utf8ToUtf16(runtimeClass.m_lpszClassName) + u"' made no object");
  // Recorded before it loads, so that what it holds may refer back to it.
  m_loadMap.emplace_back(object);
  NextIndex(m_loadMap.size());
  object->Serialize(*this);
  return object;
}

}  // namespace zorvik
