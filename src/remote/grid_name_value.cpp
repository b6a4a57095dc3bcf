/*
 * Moves a name and value through an archive or a byte buffer, with the same field order both ways.
 */
#include "remote/grid_name_value.h"

#include "util/archive.h"
#include "util/byte_buffer.h"

namespace zorvik {

void CGridNameValue::Serialize(CArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteWord(1);
    archive.WriteString(m_name);
    archive.WriteString(m_value);
    return;
  }
  const std::uint16_t hasValue = archive.ReadWord();
  m_name = archive.ReadString();
  // After a zero flag no value text follows, so reading one would consume the next item's bytes.
  m_value = hasValue != 0 ? archive.ReadString() : std::u16string();
}

bool CGridNameValue::SerializeBuffer(CByteBuffer& buffer, bool storing) {
  if (storing) {
    buffer.WriteInt16(1).WriteString(m_name, true).WriteString(m_value, true);
    return !buffer.WriteFailed();
  }
  std::uint16_t hasValue = 0;
  CWideStringHolder<64> text;
  if (!buffer.ReadInt16(hasValue) || !buffer.ReadString(text)) return false;
  m_name.assign(text.view());
  // Cleared before the flag is tested, so a reused object never pairs the new name with its old
  // value.
  m_value.clear();
  if (hasValue == 0) return true;
  if (!buffer.ReadString(text)) return false;
  m_value.assign(text.view());
  return true;
}

void CGridNameValue::CopyFrom(const CGridNameValue& other) {
  m_name = other.m_name;
  m_value = other.m_value;
}

}  // namespace zorvik
