// Log message texts built from a source, a message and a detail.
#pragma once

namespace zorvik {

// "<source>: <message>: <detail>" into `result` (at most size - 1 characters and a
// terminator); the reserved arguments are accepted for the callers' form. Returns the length
// written, -1 without room. Null texts count as empty.
int CVGenerateFormatedMessage(int type, const char16_t* source, int reserved1, int reserved2, int reserved3,
                              const char16_t* message, const char16_t* detail, char16_t* result, int size);

}  // namespace zorvik
