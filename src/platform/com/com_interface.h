// How the layer declares a COM interface: once, as a list of its methods, from which both
// the abstract interface and its cross-apartment proxy are made, so no proxy is written by
// hand.
//
//   #define ZORVIK_ISAMPLE_METHODS(M) M(HRESULT, Read, std::uint32_t, char16_t**)
//   ZORVIK_COM_INTERFACE_ID(ISample, ZORVIK_IID(...))
//   ZORVIK_COM_INTERFACE(ISample, ZORVIK_ISAMPLE_METHODS)
// and in one source file of the library that declares it:
//   ZORVIK_COM_PROXY(ISample, ZORVIK_ISAMPLE_METHODS)
// A proxy forwards every method through a template made for its parameter list; made in every
// file that includes the interface, the proxies were most of each such file's compile time.
//
// Contract of the proxies (see apartment.h for where calls run):
// - A proxy stands in one apartment for an object of another. Each method runs as one call
//   of the object's apartment and returns RPC_E_DISCONNECTED (void methods: nothing) once
//   that apartment has ended.
// - Interface pointers are wrapped for the apartment they go to: in-parameters on the way
//   in, out-parameters (X**, and IUnknown** or void** after an IID parameter) on the way
//   out; an X** (also an IUnknown** with no IID before it) right before a count pointer is
//   an array of that many entries; a proxy that goes back to its object's apartment is the
//   object again. An interface that has no proxy cannot leave its apartment: E_NOINTERFACE.
// - QueryInterface on a proxy asks the object in its apartment and wraps the answer.
// - AddRef and Release are the proxy's own; its last Release gives the object's reference
//   back in the object's apartment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/com_types.h"

namespace zorvik {

// The IID of a declared interface.
template <typename Interface>
struct InterfaceId;
template <>
struct InterfaceId<IUnknown> {
  static constexpr IID value = kIidIUnknown;
};

template <typename Interface>
concept DeclaredInterface = requires { InterfaceId<Interface>::value; };

// Makes a proxy in another apartment for a reference exported by `home`.
using ProxyFactory = IUnknown* (*)(std::shared_ptr<Apartment> home, std::uint64_t exportId, IUnknown* object);
bool RegisterProxyFactory(const IID& iid, ProxyFactory factory);

// Gives `*out` a new reference to `object` (valid in `from`, on `from`'s thread) that is
// valid in `to`: the object itself, the object behind a proxy that returns home, or a new
// proxy. E_NOINTERFACE for an IID that has no proxy.
HRESULT MarshalInterface(const IID& iid, IUnknown* object, const std::shared_ptr<Apartment>& from,
                         const std::shared_ptr<Apartment>& to, IUnknown** out);

// What a proxy knows of its object; asked through a private IID, never across apartments.
inline constexpr IID kIidProxyCore = {0x5A6F7276, 0x696B, 0x5052, {0x4F, 0x58, 0x59, 0x43, 0x4F, 0x52, 0x45, 0x01}};
struct ProxyCore {
  std::shared_ptr<Apartment> home;
  std::uint64_t exportId;
  IID iid;
  IUnknown* object;  // valid in `home` only
};

// CONNECTDATA, here because the proxies wrap its interface pointer.
struct CONNECTDATA {
  IUnknown* pUnk = nullptr;
  std::uint32_t dwCookie = 0;
};

// The marshalling of one call: which apartments, what was wrapped on the way in.
class MarshalFrame {
 public:
  MarshalFrame(std::shared_ptr<Apartment> caller, std::shared_ptr<Apartment> home)
      : m_caller(std::move(caller)), m_home(std::move(home)) {}
  ~MarshalFrame() {
    for (IUnknown* wrapped : m_wrappedIn) wrapped->Release();
  }
  MarshalFrame(const MarshalFrame&) = delete;
  MarshalFrame& operator=(const MarshalFrame&) = delete;

  // Caller side, in parameter order.
  template <typename T>
  T In(T value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, IID>) {
      m_lastIid = value;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      m_lastCount = value;
    } else if constexpr (std::is_same_v<T, CONNECTDATA*>) {
      // Out entries: only what the object fills is wrapped afterwards.
      for (std::uint32_t i = 0; value != nullptr && i < m_lastCount; ++i) value[i].pUnk = nullptr;
    } else if constexpr (std::is_pointer_v<T> && DeclaredInterface<std::remove_pointer_t<T>>) {
      // Single inheritance from IUnknown: the same address, also for a type not yet complete.
      return reinterpret_cast<T>(WrapIn(InterfaceId<std::remove_pointer_t<T>>::value, reinterpret_cast<IUnknown*>(value)));
    }
    return value;
  }
  // The same for a parameter that is passed on as it is now: what the call receives.
  template <typename T>
  void InPlace(std::remove_reference_t<T>& value) {
    if constexpr (std::is_reference_v<T>) {
      In<T>(value);
    } else {
      value = In<T>(value);
    }
  }
  // Object side after the call, in parameter order; then FinishOut.
  template <typename T>
  void Out(T& value) {
    if (m_pendingOut != nullptr) {
      // An X** right before a count pointer is an enumerator's array of `count` entries.
      std::uint32_t entries = 1;
      if constexpr (std::is_same_v<T, std::uint32_t*>) entries = value != nullptr ? *value : m_lastCount;
      for (std::uint32_t i = 0; i < entries; ++i) WrapOut(m_pendingIid, m_pendingOut + i);
      m_pendingOut = nullptr;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, IID>) {
      m_lastIid = value;
      m_sawIid = true;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      m_lastCount = value;
    } else if constexpr (std::is_same_v<T, CONNECTDATA*>) {
      for (std::uint32_t i = 0; value != nullptr && i < m_lastCount; ++i) WrapOut(kIidIUnknown, &value[i].pUnk);
    } else if constexpr (std::is_same_v<T, IUnknown**>) {
      // Without an IID before it, an enumerator's array of plain IUnknown entries.
      if (!m_sawIid) {
        m_pendingOut = value;
        m_pendingIid = kIidIUnknown;
      } else if (value != nullptr) {
        WrapOut(m_lastIid, value);
      }
    } else if constexpr (std::is_same_v<T, void**>) {
      if (value != nullptr) WrapOut(m_lastIid, reinterpret_cast<IUnknown**>(value));
    } else if constexpr (std::is_pointer_v<T> && std::is_pointer_v<std::remove_pointer_t<T>> &&
                         DeclaredInterface<std::remove_pointer_t<std::remove_pointer_t<T>>>) {
      using Interface = std::remove_pointer_t<std::remove_pointer_t<T>>;
      m_pendingOut = reinterpret_cast<IUnknown**>(value);
      m_pendingIid = InterfaceId<Interface>::value;
    }
  }
  void FinishOut() {
    if (m_pendingOut != nullptr) WrapOut(m_pendingIid, m_pendingOut);
    m_pendingOut = nullptr;
  }
  // The first failure of wrapping an out-parameter.
  HRESULT Failure() const { return m_failure; }

 private:
  IUnknown* WrapIn(const IID& iid, IUnknown* object);
  // Leaves null in place (an out pointer the object did not fill).
  void WrapOut(const IID& iid, IUnknown** object);

  std::shared_ptr<Apartment> m_caller;
  std::shared_ptr<Apartment> m_home;
  IID m_lastIid = kIidIUnknown;
  bool m_sawIid = false;
  std::uint32_t m_lastCount = 0;
  HRESULT m_failure = kSOk;
  IUnknown** m_pendingOut = nullptr;
  IID m_pendingIid = kIidIUnknown;
  std::vector<IUnknown*> m_wrappedIn;
};

// The IUnknown of every proxy, and the forwarding of a method.
// A forwarded call as one type for every method: its body stays on the caller's stack, as
// Run returns only once the call has run.
class ProxyCall {
 public:
  template <typename Body>
  explicit ProxyCall(Body& body) : m_run([](void* call) { return (*static_cast<Body*>(call))(); }), m_body(&body) {}
  HRESULT operator()() const { return m_run(m_body); }

 private:
  HRESULT (*m_run)(void*);
  void* m_body;
};

template <typename Interface>
class ProxyBase : public Interface {
 public:
  ProxyBase(std::shared_ptr<Apartment> home, std::uint64_t exportId, IUnknown* object)
      : m_core{std::move(home), exportId, InterfaceId<Interface>::value, object},
        m_target(reinterpret_cast<Interface*>(object)) {}
  virtual ~ProxyBase() { m_core.home->ReleaseExport(m_core.exportId); }
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return kEPointer;
    *object = nullptr;
    if (iid == kIidProxyCore) {
      *object = &m_core;
      return kSOk;
    }
    if (iid == InterfaceId<Interface>::value) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return kSOk;
    }
    return Forward(&IUnknown::QueryInterface, iid, object);
  }
  std::uint32_t AddRef() override { return ++m_references; }
  std::uint32_t Release() override {
    const std::uint32_t left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  template <typename Result, typename Owner, typename... Params>
  Result Forward(Result (Owner::*method)(Params...), std::type_identity_t<Params>... args) {
    MarshalFrame frame(Apartment::Current(), m_core.home);
    (frame.InPlace<Params>(args), ...);
    Result result{};
    auto body = [&]() -> HRESULT {
      if (!m_core.home->IsExported(m_core.exportId)) return kRpcEDisconnected;
      result = (m_target->*method)(args...);
      (frame.Out(args), ...);
      frame.FinishOut();
      return kSOk;
    };
    const HRESULT ran = m_core.home->Run(ProxyCall(body));
    if constexpr (std::is_same_v<Result, HRESULT>) {
      if (Failed(ran)) return ran;
      if (Succeeded(result) && Failed(frame.Failure())) return frame.Failure();
    }
    return result;
  }
  template <typename Owner, typename... Params>
  void Forward(void (Owner::*method)(Params...), std::type_identity_t<Params>... args) {
    MarshalFrame frame(Apartment::Current(), m_core.home);
    (frame.InPlace<Params>(args), ...);
    auto body = [&]() -> HRESULT {
      if (!m_core.home->IsExported(m_core.exportId)) return kRpcEDisconnected;
      (m_target->*method)(args...);
      return kSOk;
    };
    m_core.home->Run(ProxyCall(body));
  }

 private:
  std::atomic<std::uint32_t> m_references{1};
  ProxyCore m_core;
  Interface* m_target;
};

template <typename Interface>
class ProxyOf;
template <>
class ProxyOf<IUnknown> final : public ProxyBase<IUnknown> {
 public:
  using ProxyBase::ProxyBase;
};

template <typename Interface>
IUnknown* MakeProxy(std::shared_ptr<Apartment> home, std::uint64_t exportId, IUnknown* object) {
  return reinterpret_cast<IUnknown*>(static_cast<Interface*>(new ProxyOf<Interface>(std::move(home), exportId, object)));
}

inline const bool kProxyRegisteredIUnknown = RegisterProxyFactory(kIidIUnknown, &MakeProxy<IUnknown>);

// Writing out parameter lists: (T1, T2) becomes "T1 a1, T2 a2" and "a1, a2".
#define ZORVIK_PP_CAT_(a, b) a##b
#define ZORVIK_PP_CAT(a, b) ZORVIK_PP_CAT_(a, b)
#define ZORVIK_PP_COUNT(...) \
  ZORVIK_PP_COUNT_(__VA_ARGS__ __VA_OPT__(, ) 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define ZORVIK_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, ...) N
#define ZORVIK_PARAMS(...) ZORVIK_PP_CAT(ZORVIK_PARAMS_, ZORVIK_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define ZORVIK_PARAMS_0()
#define ZORVIK_PARAMS_1(t1) t1 a1
#define ZORVIK_PARAMS_2(t1, t2) ZORVIK_PARAMS_1(t1), t2 a2
#define ZORVIK_PARAMS_3(t1, t2, t3) ZORVIK_PARAMS_2(t1, t2), t3 a3
#define ZORVIK_PARAMS_4(t1, t2, t3, t4) ZORVIK_PARAMS_3(t1, t2, t3), t4 a4
#define ZORVIK_PARAMS_5(t1, t2, t3, t4, t5) ZORVIK_PARAMS_4(t1, t2, t3, t4), t5 a5
#define ZORVIK_PARAMS_6(t1, t2, t3, t4, t5, t6) ZORVIK_PARAMS_5(t1, t2, t3, t4, t5), t6 a6
#define ZORVIK_PARAMS_7(t1, t2, t3, t4, t5, t6, t7) ZORVIK_PARAMS_6(t1, t2, t3, t4, t5, t6), t7 a7
#define ZORVIK_PARAMS_8(t1, t2, t3, t4, t5, t6, t7, t8) ZORVIK_PARAMS_7(t1, t2, t3, t4, t5, t6, t7), t8 a8
#define ZORVIK_PARAMS_9(t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  ZORVIK_PARAMS_8(t1, t2, t3, t4, t5, t6, t7, t8), t9 a9
#define ZORVIK_PARAMS_10(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) \
  ZORVIK_PARAMS_9(t1, t2, t3, t4, t5, t6, t7, t8, t9), t10 a10
#define ZORVIK_PARAMS_11(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11) \
  ZORVIK_PARAMS_10(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10), t11 a11
#define ZORVIK_PARAMS_12(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12) \
  ZORVIK_PARAMS_11(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11), t12 a12
#define ZORVIK_PARAMS_13(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13) \
  ZORVIK_PARAMS_12(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12), t13 a13
#define ZORVIK_PARAMS_14(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14) \
  ZORVIK_PARAMS_13(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13), t14 a14
#define ZORVIK_PARAMS_15(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15) \
  ZORVIK_PARAMS_14(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14), t15 a15
#define ZORVIK_PARAMS_16(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16) \
  ZORVIK_PARAMS_15(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15), t16 a16
#define ZORVIK_ARGS(...) ZORVIK_PP_CAT(ZORVIK_ARGS_, ZORVIK_PP_COUNT(__VA_ARGS__))
#define ZORVIK_ARGS_0
#define ZORVIK_ARGS_1 , a1
#define ZORVIK_ARGS_2 ZORVIK_ARGS_1, a2
#define ZORVIK_ARGS_3 ZORVIK_ARGS_2, a3
#define ZORVIK_ARGS_4 ZORVIK_ARGS_3, a4
#define ZORVIK_ARGS_5 ZORVIK_ARGS_4, a5
#define ZORVIK_ARGS_6 ZORVIK_ARGS_5, a6
#define ZORVIK_ARGS_7 ZORVIK_ARGS_6, a7
#define ZORVIK_ARGS_8 ZORVIK_ARGS_7, a8
#define ZORVIK_ARGS_9 ZORVIK_ARGS_8, a9
#define ZORVIK_ARGS_10 ZORVIK_ARGS_9, a10
#define ZORVIK_ARGS_11 ZORVIK_ARGS_10, a11
#define ZORVIK_ARGS_12 ZORVIK_ARGS_11, a12
#define ZORVIK_ARGS_13 ZORVIK_ARGS_12, a13
#define ZORVIK_ARGS_14 ZORVIK_ARGS_13, a14
#define ZORVIK_ARGS_15 ZORVIK_ARGS_14, a15
#define ZORVIK_ARGS_16 ZORVIK_ARGS_15, a16

#define ZORVIK_COM_DECLARE_METHOD(Result, Name, ...) virtual Result Name(__VA_ARGS__) = 0;
#define ZORVIK_COM_FORWARD_METHOD(Result, Name, ...) \
  Result Name(ZORVIK_PARAMS(__VA_ARGS__)) override { return this->Forward(&Interface::Name ZORVIK_ARGS(__VA_ARGS__)); }

// {d1-d2-d3-d4...}
#define ZORVIK_IID(d1, d2, d3, ...) IID{d1, d2, d3, {__VA_ARGS__}}

// Names interface `Name` and its IID. Every interface of a header is named first, so that
// the proxies of interfaces that refer to each other wrap them all.
#define ZORVIK_COM_INTERFACE_ID(Name, Iid) \
  struct Name;                             \
  template <>                              \
  struct InterfaceId<Name> {               \
    static constexpr IID value = Iid;      \
  };

// Declares interface `Name` (derived from IUnknown) and registers its proxy, which
// ZORVIK_COM_PROXY makes in one source file (registering here keeps that file linked).
#define ZORVIK_COM_INTERFACE(Name, METHODS)                                                            \
  struct Name : IUnknown {                                                                              \
    METHODS(ZORVIK_COM_DECLARE_METHOD)                                                                  \
   protected:                                                                                           \
    ~Name() = default;                                                                                  \
  };                                                                                                    \
  IUnknown* MakeProxyOf##Name(std::shared_ptr<Apartment> home, std::uint64_t exportId, IUnknown* object); \
  inline const bool kProxyRegistered##Name = RegisterProxyFactory(InterfaceId<Name>::value, &MakeProxyOf##Name);

// The proxy of interface `Name`.
#define ZORVIK_COM_PROXY(Name, METHODS)                                                               \
  template <>                                                                                          \
  class ProxyOf<Name> final : public ProxyBase<Name> {                                                 \
   public:                                                                                             \
    using Interface = Name;                                                                            \
    using ProxyBase::ProxyBase;                                                                        \
    METHODS(ZORVIK_COM_FORWARD_METHOD)                                                                 \
  };                                                                                                   \
  IUnknown* MakeProxyOf##Name(std::shared_ptr<Apartment> home, std::uint64_t exportId, IUnknown* object) { \
    return MakeProxy<Name>(std::move(home), exportId, object);                                         \
  }

// The class object every server registers.
#define ZORVIK_ICLASSFACTORY_METHODS(M)                         \
  M(HRESULT, CreateInstance, IUnknown*, const IID&, void**) \
  M(HRESULT, LockServer, int)
ZORVIK_COM_INTERFACE_ID(IClassFactory, kIidIClassFactory)
ZORVIK_COM_INTERFACE(IClassFactory, ZORVIK_ICLASSFACTORY_METHODS)

}  // namespace zorvik
