// Communication URLs come with the project's tag list: any URL on a class member, an array
// element or a plain tag must become a virtual group (or be passed over), be dumped and set up,
// and a cycle must run over it without harm.
#include <algorithm>
#include <string>
#include <string_view>

#include "opc/da/opc_client_task.h"
#include "platform/com/com_runtime.h"
#include "platform/corelib/tag_list.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

struct UrlProject : zorvik::fuzz::ScratchProject {
  UrlProject() : ScratchProject("opcurl", "[Options]\r\nCorvaneVersion=1\r\n[OPC]\r\nConnectTimeout=1\r\n", "") {
    std::filesystem::create_directories(root / "project" / "Web" / "Dump");
    zorvik::RegisterOle32Module();
    zorvik::LoadOle32Functions();
  }
};

// One line of the input as a quoted setting value: the characters that end one are left out.
std::u16string QuotedUrl(std::u16string_view line) {
  std::u16string url = u"\"";
  for (const char16_t ch : line)
    if (ch != u'"' && ch != u'\r' && ch != u'\0') url += ch;
  return url + u"\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static UrlProject project;
  const std::u16string text = zorvik::Utf8ToUtf16(std::string(zorvik::fuzz::Bytes(data, size)));
  std::u16string urls[4];
  std::size_t begin = 0;
  for (std::u16string& url : urls) {
    const std::size_t end = std::min(text.find(u'\n', begin), text.size());
    url = QuotedUrl(std::u16string_view(text).substr(std::min(begin, text.size()), end - std::min(begin, end)));
    begin = end + 1;
  }
  project.library.LoadTagList(zorvik::ParseTagList(
      u"class Fz\nFz.M Real comm.url=" + urls[0] + u"\nFz.N Integer\nC Fz[1]\nU1 Real[2] comm.url=" + urls[1] +
      u"\nU2 String used=2 comm.url=" + urls[2] + u"\nU3 Integer comm.url=" + urls[3] + u"\n"));
  zorvik::COPCClientTask task;
  if (task.StartTask(false)) {
    if (task.OnThreadStart()) {
      task.TaskMain();
      task.OnThreadEnd();
    }
    task.Finish();
  }
  return 0;
}
