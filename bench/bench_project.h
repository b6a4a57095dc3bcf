// A project of a benchmark's own in a temporary folder, opened with its tag list loaded into
// the core library, and removed again at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/tag_list.h"
#include "util/wide_text.h"

namespace zorvik::bench {

struct BenchProject {
  explicit BenchProject(std::u16string_view tags) {
    std::string folder = (std::filesystem::temp_directory_path() / "zorvik-bench-XXXXXX").string();
    root = mkdtemp(folder.data());
    std::filesystem::create_directories(root / "project");
    std::ofstream(root / "project" / "Bench.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    library.LoadTagList(ParseTagList(tags));
  }
  ~BenchProject() {
    CloseProject();
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
  BenchProject(const BenchProject&) = delete;
  BenchProject& operator=(const BenchProject&) = delete;

  std::filesystem::path root;
  CoreLibrary library;
};

}  // namespace zorvik::bench
