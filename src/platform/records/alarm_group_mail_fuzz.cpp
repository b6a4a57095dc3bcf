// Group e-mail definitions are archives written by the development environment and copied
// with the project: whatever the bytes, a load gives a definition whose column arrays match
// its count, read within the file, or the defaults.
#include <cstdlib>

#include "platform/records/alarm_group_mail.h"
#include "testing/fuzz_support.h"
#include "util/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::CAlarmGroupDef definition;
  definition.Load(zorvik::fuzz::InputFile("definition.aem", data, size));
  if (definition.ColumnEnabled.size() != definition.ColumnCount ||
      definition.ColumnOrder.size() != definition.ColumnCount)
    std::abort();

  // The archive straight from memory: a failed read stops where its field starts.
  zorvik::CByteBuffer archive;
  archive.Write(data, size);
  archive.Rewind();
  zorvik::CAlarmGroupDef fromMemory;
  if (!fromMemory.Serialize(archive) && archive.GetPosition() > size) std::abort();
  if (fromMemory.ColumnEnabled.size() != fromMemory.ColumnCount) std::abort();
  return 0;
}
