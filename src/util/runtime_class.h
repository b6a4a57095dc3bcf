// Classes that an archive can name and create by name: each registers its run-time class
// record (single-byte name, schema, maker) once, from the source file that defines it, so
// that linking the class makes it known. Names are matched exactly, as stored archives
// spell them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zorvik {

class CArchive;
class CObject;

struct CRuntimeClass {
  std::string_view m_lpszClassName;
  std::uint16_t m_wSchema = 0;
  CObject* (*m_pfnCreateObject)() = nullptr;

  // A new object made with the class's default constructor.
  std::unique_ptr<CObject> CreateObject() const;
};

// The base of every serializable class.
class CObject {
 public:
  virtual const CRuntimeClass* GetRuntimeClass() const = 0;
  virtual ~CObject();
  // Stores into, or loads from, the archive as its mode says; nothing by default.
  virtual void Serialize(CArchive& archive);
  virtual void AssertValid() const;
};

template <class T>
CObject* CreateRuntimeObject() {
  return new T();
}

// The class recorded under its name, or null.
const CRuntimeClass* FindRuntimeClass(std::string_view className);
// A new object of the class recorded under the name; null (with a log line) when none is.
std::unique_ptr<CObject> CreateObjectByClassName(std::string_view className);

// Records a class at static initialisation. A second class under a taken name is refused
// with a log line; the first stays.
class RuntimeClassRegistration {
 public:
  explicit RuntimeClassRegistration(const CRuntimeClass& runtimeClass);
};

}  // namespace zorvik
