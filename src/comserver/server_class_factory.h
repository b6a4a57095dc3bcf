// The IUnknown of a local server's class factory: it answers IUnknown and IClassFactory and
// frees itself at its last release. Each server adds how it makes its objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/com_interface.h"

namespace zorvik {

class ServerClassFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return kEInvalidArg;
    *object = nullptr;
    if (iid != kIidIUnknown && iid != kIidIClassFactory) return kENoInterface;
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return kSOk;
  }
  std::uint32_t AddRef() override { return ++m_references; }
  std::uint32_t Release() override {
    const std::uint32_t left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ServerClassFactory() = default;

 private:
  std::atomic<std::uint32_t> m_references{0};
};

}  // namespace zorvik
