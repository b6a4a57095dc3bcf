// Texts arrive from automation clients: a tab-separated block written to three tags puts each
// piece that ends at a tab into its tag and leaves the others alone; a text of tag fields names
// no more tags than it has room for.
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

zorvik::IOleCV* Interface() {
  static zorvik::IOleCV* cv = [] {
    g_library = new zorvik::CoreLibrary();
    g_library->LoadTagList(zorvik::ParseTagList(u"A String\nB String\nC String\nN Integer\n"));
    g_factory = new zorvik::COleServerFactory();
    zorvik::COleServerFactory* factory = g_factory;
    factory->AddRef();
    void* session = nullptr;
    factory->CreateInstance(nullptr, zorvik::InterfaceId<zorvik::IOleClientSession>::value, &session);
    void* made = nullptr;
    static_cast<zorvik::IOleClientSession*>(session)->GetCoreInterface(zorvik::InterfaceId<zorvik::IOleCV>::value,
                                                                       &made);
    return static_cast<zorvik::IOleCV*>(made);
  }();
  return cv;
}

zorvik::OleTagRef Ref(std::u16string_view name) {
  zorvik::TagAddressKey key;
  zorvik::DBGetVar(key, name);
  zorvik::OleTagRef ref;
  zorvik::UnpackTagRef(ref, key);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::IOleCV* cv = Interface();
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data, size));
  const char16_t* names[3] = {u"A", u"B", u"C"};
  const zorvik::OleTagRef refs[3] = {Ref(names[0]), Ref(names[1]), Ref(names[2])};
  for (const char16_t* name : names) {
    zorvik::TagAddressKey key;
    zorvik::DBGetVar(key, name);
    zorvik::CVWriteString(key, u"unset", -1);
  }
  const std::uint16_t qualities[3] = {192, 192, 192};
  const zorvik::FileTime times[3] = {};
  cv->CVWriteStringExtExBlock(refs, 3, text.c_str(), qualities, times, -1, 0, 0);
  // The client's text ends at its first NUL.
  std::u16string_view rest(text.c_str());
  for (const char16_t* name : names) {
    zorvik::TagAddressKey key;
    zorvik::DBGetVar(key, name);
    char16_t value[4096] = {};
    zorvik::CVReadString(key, value, 4096);
    const std::size_t tab = rest.find(u'\t');
    // A piece that fits the read buffer reads back as written; without its tab nothing changes.
    if (tab == std::u16string_view::npos) {
      if (std::u16string_view(value) != u"unset") __builtin_trap();
      continue;
    }
    const std::u16string_view piece = rest.substr(0, tab);
    if (piece.size() < 256 && std::u16string_view(value) != piece)
      __builtin_trap();
    rest.remove_prefix(tab + 1);
  }
  zorvik::OleTagRef* found = nullptr;
  std::int32_t count = 0;
  std::int32_t result = 0;
  cv->CVGetVarsInString(text.c_str(), 2, &found, &count, &result);
  if (count < 0 || count > 2) __builtin_trap();
  zorvik::CoTaskMemFree(found);
  return 0;
}
