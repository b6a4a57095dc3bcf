// The core-API object a session hands out: one interface per family of core-library exports,
// each a tear-off made at its first query, plus the byte transform and three reserved slots.
//
// Contract:
// - Its own count rises and falls with every interface it hands out, and each such count also
//   holds its session: the object and its tear-offs live until the session is freed, which
//   frees them. A tear-off forwards IUnknown to the object, so every interface answers every
//   other.
// - Transform answers S_OK when the transform succeeded and E_FAIL (output null, length 0)
//   when it did not.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "comserver/ole_interfaces.h"
#include "util/byte_buffer.h"

namespace zorvik {

class CCoreApiObject final : public IUnknown {
 public:
  // The byte transform: (input, output, mode) -> nonzero on success.
  using TransformFunction = int (*)(const CByteBuffer& input, CByteBuffer& output, int mode);

  // `session` is the owner, which frees this object.
  explicit CCoreApiObject(IUnknown& session);
  ~CCoreApiObject();
  CCoreApiObject(const CCoreApiObject&) = delete;
  CCoreApiObject& operator=(const CCoreApiObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  std::uint32_t ReferenceCount() const { return m_references.load(); }

  // The security library's transform unless a test sets another; null restores it.
  static void SetTransformFunction(TransformFunction function);
  static TransformFunction GetTransformFunction();

  // A tear-off: the family's interface, forwarding IUnknown to its object.
  class TearOff {
   public:
    virtual ~TearOff() = default;
    virtual void* InterfacePointer() = 0;
  };

 private:
  IUnknown& m_session;
  std::atomic<std::uint32_t> m_references{0};
  std::array<std::unique_ptr<TearOff>, 10> m_tearOffs;
};

// The base of every tear-off: the family's interface over its object's IUnknown.
template <typename Interface>
class CoreApiTearOff : public Interface, public CCoreApiObject::TearOff {
 public:
  explicit CoreApiTearOff(CCoreApiObject& owner) : m_owner(owner) {}
  HRESULT QueryInterface(const IID& iid, void** object) override { return m_owner.QueryInterface(iid, object); }
  std::uint32_t AddRef() override { return m_owner.AddRef(); }
  std::uint32_t Release() override { return m_owner.Release(); }
  void* InterfacePointer() override { return static_cast<Interface*>(this); }

 private:
  CCoreApiObject& m_owner;
};

}  // namespace zorvik
