// Tab-closed lists arrive from automation clients: each closed entry gives one reference or one
// answer, nothing past the count or the entries is written, and a name list is one tab per
// reference.
#include <string>

#include "comserver/ole_call.h"
#include "comserver/ole_client_session.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

// Kept for the whole run, and reachable, so that the leak check at exit passes over them.
zorvik::CoreLibrary* g_library = nullptr;
zorvik::COleServerFactory* g_factory = nullptr;

zorvik::IOleDB* Interface() {
  static zorvik::IOleDB* db = [] {
    g_library = new zorvik::CoreLibrary();
    g_library->LoadTagList(zorvik::ParseTagList(u"Level Real\nCount Integer\nTank Real[5]\nA String\n"));
    g_factory = new zorvik::COleServerFactory();
    g_factory->AddRef();
    void* session = nullptr;
    g_factory->CreateInstance(nullptr, zorvik::InterfaceId<zorvik::IOleClientSession>::value, &session);
    void* made = nullptr;
    static_cast<zorvik::IOleClientSession*>(session)->GetCoreInterface(zorvik::InterfaceId<zorvik::IOleDB>::value,
                                                                       &made);
    return static_cast<zorvik::IOleDB*>(made);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::IOleDB* db = Interface();
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data, size));
  // The client's text ends at its first NUL.
  const std::u16string_view list(text.c_str());
  std::size_t closed = 0;
  for (const char16_t ch : list) closed += ch == u'\t' ? 1 : 0;

  constexpr int kCount = 4;
  constexpr std::int32_t kMark = 0x5A5A;
  zorvik::OleTagRef refs[kCount + 1];
  for (zorvik::OleTagRef& ref : refs) ref.TagNumber = kMark;
  db->DBGetVarList(refs, kCount, text.c_str());
  for (std::size_t i = 0; i <= kCount; ++i) {
    const bool written = i < closed && i < kCount;
    if (!written && refs[i].TagNumber != kMark) __builtin_trap();
    if (written && refs[i].TagNumber == kMark) __builtin_trap();
  }

  std::int32_t results[kCount + 1];
  for (std::int32_t& result : results) result = kMark;
  std::int32_t found = -1;
  db->DBKZTIsTagNameFromKZTList(text.c_str(), kCount, results, &found);
  if (found < 0 || found > kCount) __builtin_trap();
  for (std::size_t i = 0; i <= kCount; ++i)
    if ((i < closed && i < kCount) == (results[i] == kMark)) __builtin_trap();

  char16_t* names = nullptr;
  db->DBGetVarNameList(refs, kCount, &names);
  std::size_t tabs = 0;
  for (const char16_t* ch = names; *ch != u'\0'; ++ch) tabs += *ch == u'\t' ? 1 : 0;
  if (tabs != kCount) __builtin_trap();
  zorvik::CoTaskMemFree(names);
  return 0;
}
