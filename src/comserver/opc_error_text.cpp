/*
 * Turns result codes into text and copies strings into memory that can outlive the call. A code is
 * looked up in the OPC table first and in the system messages after that, so a lookup always
 * yields some text. The copies take their allocator as a parameter; passing the shared task
 * allocator makes them blocks that a COM client can free itself.
 */
#include "comserver/opc_error_text.h"

#include <algorithm>
#include <optional>

#include "platform/com/format_message.h"
#include "platform/com/opc_da.h"
#include "platform/com/task_memory.h"

namespace zorvik {
namespace {

constexpr CodeText kOpcTexts[] = {
    {OPC_E_INVALIDHANDLE, u"The value of the handle is invalid."},
    {OPC_E_BADTYPE, u"The server cannot convert the data between the requested data type and the canonical data type."},
    {OPC_E_PUBLIC, u"The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, u"The Items AccessRights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, u"The item is no longer available in the server address space."},
    {OPC_E_INVALIDITEMID, u"The item definition doesn't conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, u"The filter string was not valid."},
    {OPC_E_UNKNOWNPATH, u"The item's access path is not known to the server."},
    {OPC_E_RANGE, u"The value was out of range."},
    {OPC_E_DUPLICATENAME, u"Duplicate name not allowed."},
    {OPC_S_UNSUPPORTEDRATE, u"The server does not support the requested data rate but will use the closest available rate."},
    {OPC_S_CLAMP, u"A value passed to WRITE was accepted but the output was clamped."},
    {OPC_S_INUSE, u"The operation cannot be completed because the object still has references that exist."},
    {OPC_E_INVALIDCONFIGFILE, u"The server's configuration file is an invalid format."},
    {OPC_E_NOTFOUND, u"The server could not locate the requested object."},
    {OPC_E_INVALID_PID, u"The server does not recognise the passed property ID."},
};

}  // namespace

std::u16string GetOPCErrorString(HRESULT code) {
  // A null result means that the table has no entry for the code, which sends it on to the
  // system's messages.
  if (const char16_t* text = FindCodeText(kOpcTexts, code)) return text;
  return FormatSystemMessage(code).value_or(u"Unknown error");
}

char16_t* DuplicateWideString(const char16_t* text, IMalloc* allocator) {
  const std::u16string_view source = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  // Counts the terminator and converts to bytes: "abc" needs (3 + 1) * 2 = 8. A null text still
  // gets 2 bytes, so the caller receives an empty string and null is left to mean a failed
  // allocation.
  const std::size_t bytes = (source.size() + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(allocator != nullptr ? allocator->Alloc(bytes)
                                                           : ::operator new[](bytes, std::nothrow));
  if (copy == nullptr) return nullptr;
  std::copy(source.begin(), source.end(), copy);
  copy[source.size()] = u'\0';
  return copy;
}

IMalloc* TaskAllocator() {
  // The static local is initialised once, even when several threads make the first call together.
  // Its one reference is kept and not handed over, so callers use the pointer without releasing
  // it.
  static IMalloc* const allocator = [] {
    IMalloc* made = nullptr;
    CoGetMalloc(1, &made);
    return made;
  }();
  return allocator;
}

}  // namespace zorvik
