// The fuzz targets that read worksheets through a task: a project of their own in the scratch
// folder, opened once, with its tags loaded and the application's compile buffer.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/zorvik_app.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::fuzz {

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ScratchProject {
  // `name` names the folder; `projectText` is the project file, `tags` the tag list.
  ScratchProject(const std::string& name, std::string_view projectText, std::string_view tags)
      : root(std::filesystem::current_path() / (name + std::to_string(getpid()))) {
    const std::filesystem::path bin = root / "bin";
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(bin);
    WriteFile(project(), projectText);
    WriteFile(database(), tags);
    SetCoreFolders({Utf8ToUtf16(bin.string()), Utf8ToUtf16((bin / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16(project().string()));
    library.LoadTagList(database());
    app.m_compileBuffer.assign(kCompileBufferSize, 0);
  }
  std::filesystem::path project() const { return root / "project" / "Fuzz.app"; }
  std::filesystem::path database() const { return root / "project" / "Database" / "tagl.txt"; }
  std::filesystem::path config() const { return root / "project" / "Config"; }

  const std::filesystem::path root;
  CoreLibrary library;
  CZorvikApp app;
};

}  // namespace zorvik::fuzz
