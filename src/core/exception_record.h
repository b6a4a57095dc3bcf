// What a catch-all guard leaves of an exception that escaped a task cycle or a job: a dump
// file, a debug trace with the dump's description, a trace and a general event.
#pragma once

#include <string_view>

namespace zorvik {

// The general event type of a caught exception.
inline constexpr int kExceptionEventType = 6;

// Call inside a catch block. Has the core library dump the exception being handled (its
// description in a buffer of `bufferSize` characters) and takes the dump's verdict: 0 lets
// the exception pass on (false: the caller rethrows); otherwise `text` is traced with the
// description, traced plainly and raised as a general event of type 6 (true).
bool RecordCaughtException(std::u16string_view text, int bufferSize);

}  // namespace zorvik
