// A name and a value, both texts, as the grid and trend requests of remote clients carry
// them. Wire form (byte buffer and archive alike): u16 has-value flag, the name as an archive
// text, then the value only when the flag is nonzero; writers always write the flag 1 and
// both texts wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

class CArchive;
class CByteBuffer;

class CGridNameValue {
 public:
  // The least a pair takes in a frame: the flag and an empty name's one-byte length.
  static constexpr std::uint32_t kMinWireSize = 3;

  explicit CGridNameValue(std::u16string_view name = {}) : m_name(name) {}
  virtual ~CGridNameValue() = default;

  virtual const std::u16string& GetName() const { return m_name; }
  virtual void SetName(std::u16string_view name) { m_name.assign(name); }
  virtual const std::u16string& GetValue() const { return m_value; }
  virtual void SetValue(std::u16string_view value) { m_value.assign(value); }
  virtual bool IsValid() const { return true; }
  virtual void Serialize(CArchive& archive);
  // Writes when `storing`; a read that runs out of bytes answers false and leaves the texts
  // read so far.
  virtual bool SerializeBuffer(CByteBuffer& buffer, bool storing);
  virtual void CopyFrom(const CGridNameValue& other);

 private:
  std::u16string m_name;
  std::u16string m_value;
};

}  // namespace zorvik
