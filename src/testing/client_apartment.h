// A client's thread with its own STA, pumping until it is stopped, for tests and benchmarks of
// calls that cross apartments. Work is run there with Apartment::Run.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/com/apartment.h"
#include "platform/com/com_interface.h"
#include "platform/com/com_runtime.h"
#include "platform/com/opc_da.h"
#include "platform/win/window.h"

namespace zorvik::test {

class ClientApartment {
 public:
  ClientApartment() {
    if (!WindowClass::IsRegistered(u"ZorvikOpcClientControl")) WindowClass::Register(u"ZorvikOpcClientControl");
    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
      CoInitializeEx(nullptr, kCoinitApartmentThreaded);
      m_apartment = Apartment::Current();
      m_control = Window::Create(u"ZorvikOpcClientControl", u"", nullptr);
      ready.set_value();
      RunMessageLoop();
      m_control->Destroy();
      CoUninitialize();
    });
    ready.get_future().wait();
  }
  ~ClientApartment() {
    m_control->Post(WM_QUIT);
    m_thread.join();
  }
  ClientApartment(const ClientApartment&) = delete;
  ClientApartment& operator=(const ClientApartment&) = delete;

  const std::shared_ptr<Apartment>& Get() const { return m_apartment; }

  // A data-callback sink made in this apartment, and its proxy for `to` (the caller's apartment).
  template <typename Sink>
  std::pair<Sink*, IUnknown*> MakeSink(const std::shared_ptr<Apartment>& to) {
    Sink* sink = nullptr;
    IUnknown* proxy = nullptr;
    m_apartment->Run([&] {
      sink = new Sink();
      sink->AddRefObject();
      return MarshalInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(sink), m_apartment,
                              to, &proxy);
    });
    return {sink, proxy};
  }
  // Lets go of the sink in its own apartment.
  template <typename Sink>
  void Drop(Sink* sink) {
    m_apartment->Run([sink] {
      sink->ReleaseObject();
      return kSOk;
    });
  }

 private:
  std::thread m_thread;
  std::shared_ptr<Apartment> m_apartment;
  std::shared_ptr<Window> m_control;
};

}  // namespace zorvik::test
