#include "comserver/opc_enumerators.h"

#include "comserver/opc_error_text.h"

namespace zorvik {

char16_t* EnumStringTraits::HandOut(const std::u16string& element) {
  return DuplicateWideString(element.c_str(), TaskAllocator());
}

void EnumStringTraits::Free(char16_t* out) { TaskAllocator()->Free(out); }

}  // namespace zorvik
