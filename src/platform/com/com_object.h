// The base of the layer's COM objects: one reference count for all their interfaces, and a
// table from IID to the part that implements it. A part forwards IUnknown to its owner, so
// an object can also serve an interface through a member (a sink inside a client). A
// tear-off part is made at the first QueryInterface for its IID and lives until its owner
// goes. The object deletes itself at its last Release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com_types.h"

namespace zorvik {

class ComObject {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  std::uint32_t AddRefObject() { return ++m_references; }
  std::uint32_t ReleaseObject();
  std::uint32_t ReferenceCount() const { return m_references.load(); }
  // S_OK with the part AddRef'd, E_NOINTERFACE (and null) for an IID not in the table,
  // E_POINTER for a null out-pointer. IUnknown gives the first part.
  HRESULT QueryObject(const IID& iid, void** object);

  // Asks `object` for `iid` and releases it when that fails, so a new object with no
  // reference yet is not leaked: the pattern of a class factory.
  static HRESULT Hand(ComObject* object, const IID& iid, void** out);

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Told of every Release that leaves references (`left` of them), through any part.
  virtual void OnReleased(std::uint32_t /*left*/) {}

  // The table is filled in the constructor and not changed after.
  void AddInterface(const IID& iid, IUnknown* part);
  template <typename Part>
  void AddTearOff(const IID& iid, std::function<std::unique_ptr<Part>()> make) {
    m_entries.push_back({iid, nullptr, [make = std::move(make)]() -> std::unique_ptr<TearOff> {
                           return std::make_unique<Holder<Part>>(make());
                         }});
  }

 private:
  struct TearOff {
    virtual ~TearOff() = default;
    virtual IUnknown* Part() = 0;
  };
  template <typename T>
  struct Holder final : TearOff {
    explicit Holder(std::unique_ptr<T> made) : part(std::move(made)) {}
    IUnknown* Part() override { return part.get(); }
    std::unique_ptr<T> part;
  };
  struct Entry {
    IID iid;
    IUnknown* part;
    std::function<std::unique_ptr<TearOff>()> makeTearOff;
  };

  std::atomic<std::uint32_t> m_references{0};
  std::vector<Entry> m_entries;
  std::mutex m_tearOffLock;
  std::vector<std::pair<std::size_t, std::unique_ptr<TearOff>>> m_tearOffs;
};

// One interface of a ComObject: IUnknown goes to the owner.
template <typename Interface>
class ComPart : public Interface {
 public:
  // A pointer, so that an object that is its own part can pass `this` without ambiguity.
  explicit ComPart(ComObject* owner) : m_owner(*owner) {}
  ComPart(const ComPart&) = delete;
  ComPart& operator=(const ComPart&) = delete;
  virtual ~ComPart() = default;
  HRESULT QueryInterface(const IID& iid, void** object) override { return m_owner.QueryObject(iid, object); }
  std::uint32_t AddRef() override { return m_owner.AddRefObject(); }
  std::uint32_t Release() override { return m_owner.ReleaseObject(); }

 protected:
  ComObject& owner() { return m_owner; }

 private:
  ComObject& m_owner;
};

}  // namespace zorvik
