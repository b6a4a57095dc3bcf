// A process-wide switch that drops every log line: for the fuzz targets, whose bad input is the
// point and whose only output is what they find. Beside the diagnostic log rather than in it,
// so that the many files that log do not depend on it.
#pragma once

namespace zorvik {

// While on, every line of the diagnostic log, and of the run-time log that sinks into it, is
// dropped before it reaches a sink, a file or standard error.
void DiscardLogLines(bool on = true);
bool LogLinesDiscarded();

}  // namespace zorvik
