/*
 * Keeps one process-wide map from class name to run-time class record, filled by registration
 * objects and read by name. Creating by name looks the record up and then calls its maker, after
 * the map's lock has been released. The map holds addresses, not copies, so a registered record
 * must outlive its use here.
 */
#include "util/runtime_class.h"

#include <map>
#include <mutex>
#include <string>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct Registry {
  std::mutex lock;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, const CRuntimeClass*, std::less<>> classes;
};

// Built on first use, so registrations from any static initialiser find it ready.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const {
  return std::unique_ptr<CObject>(m_pfnCreateObject ? m_pfnCreateObject() : nullptr);
}

CObject::~CObject() = default;

void CObject::Serialize(CArchive&) {}

void CObject::AssertValid() const {}

const CRuntimeClass* FindRuntimeClass(std::string_view className) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.classes.find(className);
  return found == registry.classes.end() ? nullptr : found->second;
}

std::unique_ptr<CObject> CreateObjectByClassName(std::string_view className) {
  const CRuntimeClass* runtimeClass = FindRuntimeClass(className);
  // A record without a maker ends like an unknown name, with a log line and null.
  if (!runtimeClass || !runtimeClass->m_pfnCreateObject) {
    LogLine(LogLevel::Error, u"No run-time class '" + Utf8ToUtf16(className) + u"' to create");
    return nullptr;
  }
  return runtimeClass->CreateObject();
}

RuntimeClassRegistration::RuntimeClassRegistration(const CRuntimeClass& runtimeClass) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto [at, added] = registry.classes.emplace(std::string(runtimeClass.m_lpszClassName), &runtimeClass);
  // emplace keeps the existing entry, so registering the same record again passes silently.
  if (!added && at->second != &runtimeClass)
    LogLine(LogLevel::Error, u"Run-time class '" + Utf8ToUtf16(runtimeClass.m_lpszClassName) + u"' is registered twice");
}

}  // namespace zorvik
