/*
 * Describes a COM class in the registry so that its CLSID, its ProgID and its AppID lead to one
 * another. The two public registrations differ in the names they pass and in whether the OPC keys
 * are written; one shared routine does the rest. That routine first turns the class id into text,
 * since the text is both part of the key paths and the data of several entries, and stops before
 * the first write if it has none.
 */
#include "comserver/com_registration.h"

#include <filesystem>
#include <system_error>

#include "core/zorvik_app.h"
#include "platform/com/ole32_functions.h"
#include "platform/win/registry_values.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Counted in characters, as StringFromGUID2 expects, so the allocations multiply it by the
// character size. A GUID's text takes 39 with its braces and terminating zero.
constexpr int kGuidBufferSize = 1024;

// Holds a reference and plain pointers, so the names must outlive the call; the callers pass
// constants and literals.
struct ServerNames {
  const CLSID& clsid;
  const char16_t* progId;
  const char16_t* name;
  bool opcKeys;  // the ProgID's OPC and OPC\Vendor keys
};

// Empty when the buffer cannot be had or the conversion fails. The text is copied out before the
// buffer is freed.
std::u16string ClsidText(CZorvikApp& application, const CLSID& clsid) {
  IMalloc* allocator = application.m_comAllocator;
  auto* buffer = static_cast<char16_t*>(allocator != nullptr ? allocator->Alloc(kGuidBufferSize * sizeof(char16_t))
                                                             : Ole32().CoTaskMemAlloc(kGuidBufferSize * sizeof(char16_t)));
  if (buffer == nullptr) return {};
  std::u16string text;
  if (Ole32().StringFromGUID2(clsid, buffer, kGuidBufferSize) > 0) text = buffer;
  // The buffer goes back to the allocator it came from, so this test must mirror the one at the
  // allocation.
  if (allocator != nullptr) {
    allocator->Free(buffer);
  } else {
    Ole32().CoTaskMemFree(buffer);
  }
  return text;
}

void Register(CZorvikApp* application, const ServerNames& server) {
  if (application == nullptr || application->Registry() == nullptr) return;
  RegistryStore& registry = *application->Registry();
  const std::u16string clsid = ClsidText(*application, server.clsid);
  // Without the text the paths below would end at the bare CLSID and AppID parents, and the names
  // would be written there.
  if (clsid.empty()) return;
  const std::u16string key = u"CLSID\\" + clsid;
  const std::u16string command = QuotedModulePath();
  SetClassesRootString(registry, key.c_str(), nullptr, nullptr, server.name);
  SetClassesRootString(registry, key.c_str(), u"ProgID", nullptr, server.progId);
  SetClassesRootString(registry, key.c_str(), u"LocalServer32", nullptr, command.c_str());
  // This value names the AppID key written at the end; the class id serves as the application id
  // too.
  SetClassesRootString(registry, key.c_str(), nullptr, u"AppID", clsid.c_str());
  SetClassesRootString(registry, server.progId, nullptr, nullptr, server.name);
  SetClassesRootString(registry, server.progId, u"CLSID", nullptr, clsid.c_str());
  if (server.opcKeys) {
    SetClassesRootString(registry, server.progId, u"OPC", nullptr, clsid.c_str());
    SetClassesRootString(registry, server.progId, u"OPC\\Vendor", nullptr, u".");
  }
  const std::u16string appId = u"AppID\\" + clsid;
  SetClassesRootString(registry, appId.c_str(), nullptr, nullptr, server.name);
  SetClassesRootString(registry, appId.c_str(), nullptr, u"RunAs", u"Interactive User");
}

}  // namespace

std::u16string LocalServerCommand(std::u16string_view modulePath) {
  return u"\"" + std::u16string(modulePath) + u"\"";
}

// The error_code overload reports a failed read without throwing. The command is then just the two
// quotation marks, and the registration still goes on with it.
std::u16string QuotedModulePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return LocalServerCommand(error ? std::u16string() : Utf8ToUtf16(program.string()));
}

void RegisterOpcServer(CZorvikApp* application) {
  Register(application, {kClsidOpcServer, kOpcServerProgId, u"Vantor Scada OPC Server", true});
}

void RegisterOleServer(CZorvikApp* application) {
  Register(application, {kClsidOleServer, kOleServerProgId, u"Vantor OLE Server", false});
}

}  // namespace zorvik
