// Report templates come with a project made elsewhere: any line must be filled in, in text
// and RTF mode, or kept as it is, never harm.
#include <string>

#include "testing/fuzz_project.h"
#include "logic/report_text.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static zorvik::fuzz::ScratchProject project("report", "[Options]\r\nCorvaneVersion=1\r\n",
                                            "Count Integer\r\nTank1 Real\r\nLabel String\r\n");
  std::u16string line;
  for (size_t i = 0; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  for (const int mode : {zorvik::kReportTextMode, zorvik::kReportRtfMode}) {
    zorvik::ReportTextToRtf(line, mode, false);
    zorvik::ReportTextToRtf(line, mode, true);
  }
  return 0;
}
