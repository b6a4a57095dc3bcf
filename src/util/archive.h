// The class library's archive over a byte buffer: the stored form of the data sources and
// of other settings objects, kept byte for byte.
//
// - Numbers are little-endian; texts use the byte buffer's archive form (written wide, read
//   wide or single-byte); counts are a u16, or 0xFFFF and a u32 from 65535 up.
// - Objects: 0x0000 for none; a class met for the first time is 0xFFFF, its schema (u16),
//   the length of its name (u16) and the name in single bytes; a class met before is
//   0x8000 | its index; an object met before is its index alone. Classes and objects share
//   one index that counts from 1; an index from 0x7FFF up is written as 0x7FFF and a u32
//   (with 0x80000000 for a class).
// - Loading that finds the data ends early, an unknown class, another schema, a bad index or
//   an object of the wrong kind throws CArchiveException after one log line; the objects
//   made so far are released unless the caller holds them.
// Not locked: an archive belongs to one owner at a time, as its buffer does.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/byte_buffer.h"
#include "util/runtime_class.h"

namespace zorvik {

class CArchiveException : public std::runtime_error {
 public:
  enum Cause { generic, endOfFile, badIndex, badClass, badSchema, writeOnly, readOnly };

  CArchiveException(Cause cause, const std::string& what) : std::runtime_error(what), m_cause(cause) {}

  Cause m_cause;
};

class CArchive {
 public:
  enum Mode { store, load };

  static constexpr std::uint16_t kNullTag = 0x0000;
  static constexpr std::uint16_t kNewClassTag = 0xFFFF;
  static constexpr std::uint16_t kClassTag = 0x8000;
  static constexpr std::uint16_t kBigObjectTag = 0x7FFF;
  static constexpr std::uint32_t kBigClassTag = 0x8000'0000;
  static constexpr std::uint32_t kMaxMapCount = 0x3FFF'FFFE;
  // Longest class name a stored archive may carry.
  static constexpr std::size_t kMaxClassNameLength = 63;

  // Stores at the buffer's cursor, or loads from it.
  CArchive(CByteBuffer& buffer, Mode mode) : m_buffer(buffer), m_mode(mode) {}
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  bool IsStoring() const { return m_mode == store; }
  bool IsLoading() const { return m_mode == load; }
  CByteBuffer& GetBuffer() { return m_buffer; }

  void WriteWord(std::uint16_t value);
  void WriteDWord(std::uint32_t value);
  void WriteInt(std::int32_t value) { WriteDWord(static_cast<std::uint32_t>(value)); }
  void WriteDouble(double value);
  void WriteString(std::u16string_view text);
  void WriteCount(std::uint32_t count);
  // The object with its class, or its index when it was stored before; null is kNullTag.
  void WriteObject(CObject* object);

  std::uint16_t ReadWord();
  std::uint32_t ReadDWord();
  std::int32_t ReadInt() { return static_cast<std::int32_t>(ReadDWord()); }
  double ReadDouble();
  std::u16string ReadString();
  // A count from outside: a caller sizes nothing by it before the items are read.
  std::uint32_t ReadCount();
  // The object as stored: null, one read before, or a new object made by its class and
  // loaded by its Serialize.
  std::shared_ptr<CObject> ReadObject();
  // As ReadObject, refusing (badClass) an object that is not a T.
  template <class T>
  std::shared_ptr<T> ReadObjectOf() {
    std::shared_ptr<CObject> object = ReadObject();
    if (!object) return nullptr;
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) Fail(CArchiveException::badClass, u"an object of the class '" + ClassName(*object) + u"' where another kind belongs");
    return typed;
  }

 private:
  using LoadEntry = std::variant<std::monostate, const CRuntimeClass*, std::shared_ptr<CObject>>;

  [[noreturn]] void Fail(CArchiveException::Cause cause, const std::u16string& reason) const;
  static std::u16string ClassName(const CObject& object);
  void RequireMode(Mode mode) const;
  void CheckWritten() const;
  void ReadBytes(void* destination, std::size_t n);
  // The next index of the shared map.
  std::uint32_t NextIndex(std::size_t mapCount) const;
  void WriteClass(const CRuntimeClass& runtimeClass);
  // The class of a class tag (kBigClassTag set), new or met before.
  const CRuntimeClass& ReadClass(std::uint32_t tag, bool newClass);

  CByteBuffer& m_buffer;
  Mode m_mode;
  // Storing: index by object or class record.
  std::unordered_map<const void*, std::uint32_t> m_storeMap;
  // Loading: entry i holds what index i names (entry 0 is none).
  std::vector<LoadEntry> m_loadMap{LoadEntry{}};
};

}  // namespace zorvik
