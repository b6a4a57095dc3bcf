/*
 * Dumps the exception being handled and, unless the dump returns 0, reports it through two traces
 * and a general event.
 */
#include "core/exception_record.h"

#include <exception>
#include <vector>

#include "platform/corelib/corelib.h"

namespace zorvik {

bool RecordCaughtException(std::u16string_view text, int bufferSize) {
  // At least one character, so a `bufferSize` of zero or less still gives a terminated text.
  std::vector<char16_t> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 1), u'\0');
  if (CVGenerateDumpFile(std::current_exception(), buffer.data(), static_cast<int>(buffer.size())) == 0)
    return false;
  CVTraceDebugEx(text, buffer.data(), 1);
  CVTrace(text);
  EVGenerateGeneralEvent(kExceptionEventType, text);
  return true;
}

}  // namespace zorvik
