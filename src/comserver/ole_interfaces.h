// The interfaces of the automation server: the session a client creates, the event interface
// it may advise, and one interface per family of core-library exports. The families' methods
// follow their three IUnknown slots in their fixed order.
#pragma once

#include <cstdint>

#include "comserver/ole_alarm_event_methods.h"
#include "comserver/ole_ap_methods.h"
#include "comserver/ole_cv_methods.h"
#include "comserver/ole_db_methods.h"
#include "comserver/ole_mt_tr_methods.h"
#include "platform/com/com_interface.h"

namespace zorvik {

ZORVIK_COM_INTERFACE_ID(IOleClientSession,
                        ZORVIK_IID(0x69a916f0, 0x2629, 0x45e9, 0x9f, 0xd9, 0xb8, 0x99, 0x1b, 0x8a, 0xd2, 0xec))
ZORVIK_COM_INTERFACE_ID(IOleClientEvents,
                        ZORVIK_IID(0x1db5fea8, 0xf926, 0x43ad, 0xbe, 0x9b, 0x9d, 0x0d, 0x56, 0x60, 0x65, 0xd1))
ZORVIK_COM_INTERFACE_ID(IOleCV, ZORVIK_IID(0x64f4c534, 0x58f5, 0x46b5, 0xa1, 0x60, 0xdb, 0x39, 0x88, 0xab, 0x84, 0x0f))
ZORVIK_COM_INTERFACE_ID(IOleAL, ZORVIK_IID(0x3b8efff5, 0x3311, 0x431e, 0xb0, 0xb9, 0x92, 0x44, 0x89, 0x39, 0x85, 0xa0))
ZORVIK_COM_INTERFACE_ID(IOleAP, ZORVIK_IID(0x4ae6662b, 0x9af4, 0x472d, 0x91, 0x6e, 0xe4, 0x8e, 0x47, 0x9e, 0x3f, 0x86))
ZORVIK_COM_INTERFACE_ID(IOleDB, ZORVIK_IID(0x0910b64d, 0x3837, 0x4f99, 0x92, 0x4b, 0x92, 0x27, 0x71, 0x3b, 0xce, 0xa6))
ZORVIK_COM_INTERFACE_ID(IOleCoreEmpty,
                        ZORVIK_IID(0xd5969981, 0xdedf, 0x43e8, 0xab, 0xb7, 0x4a, 0x13, 0xbb, 0xe1, 0x1a, 0x17))
ZORVIK_COM_INTERFACE_ID(IOleMT, ZORVIK_IID(0x275a9e2b, 0x3718, 0x4d07, 0x86, 0xcb, 0x46, 0xf7, 0xfc, 0x43, 0x6a, 0xb4))
ZORVIK_COM_INTERFACE_ID(IOleTransform,
                        ZORVIK_IID(0xfd6ae4ad, 0x8d2f, 0x40e0, 0x95, 0x96, 0xe8, 0xb9, 0x43, 0x44, 0xea, 0x74))
ZORVIK_COM_INTERFACE_ID(IOleTR, ZORVIK_IID(0x1a70ba13, 0xde5b, 0x4a6f, 0xbc, 0xe9, 0xb3, 0xb3, 0x67, 0x9c, 0x4a, 0xf4))
ZORVIK_COM_INTERFACE_ID(IOleCoreStub,
                        ZORVIK_IID(0x191b2b4f, 0x20ca, 0x4607, 0x8d, 0x74, 0xb4, 0x31, 0x67, 0xb2, 0x49, 0xf5))
ZORVIK_COM_INTERFACE_ID(IOleEV, ZORVIK_IID(0x7aa4a194, 0x80e1, 0x42de, 0x97, 0xc0, 0xa5, 0x78, 0x08, 0x38, 0x58, 0x3b))

#define ZORVIK_IOLECLIENTSESSION_METHODS(M)                  \
  M(HRESULT, SetClientName, const char16_t*)                 \
  M(HRESULT, SetClientInfo, const char16_t*, const char16_t*) \
  M(HRESULT, GetServerVersion, double*)                      \
  M(HRESULT, SetClientVersion, double)                       \
  M(HRESULT, GetCoreInterface, const IID&, void**)
ZORVIK_COM_INTERFACE(IOleClientSession, ZORVIK_IOLECLIENTSESSION_METHODS)

// Defined by the client; the run-time calls none of its methods.
#define ZORVIK_IOLECLIENTEVENTS_METHODS(M)
ZORVIK_COM_INTERFACE(IOleClientEvents, ZORVIK_IOLECLIENTEVENTS_METHODS)

// Transform(input length, input, output length, output): the output is task memory.
#define ZORVIK_IOLETRANSFORM_METHODS(M) \
  M(HRESULT, Transform, std::uint32_t, const std::uint8_t*, std::uint32_t*, std::uint8_t**)
ZORVIK_COM_INTERFACE(IOleTransform, ZORVIK_IOLETRANSFORM_METHODS)

// Three reserved slots without effect.
#define ZORVIK_IOLECORESTUB_METHODS(M)                     \
  M(HRESULT, Reserved1, std::int32_t, std::int32_t*)       \
  M(HRESULT, Reserved2, std::int32_t*)                     \
  M(HRESULT, Reserved3, std::int32_t, std::int32_t*)
ZORVIK_COM_INTERFACE(IOleCoreStub, ZORVIK_IOLECORESTUB_METHODS)

#define ZORVIK_IOLECOREEMPTY_METHODS(M)
ZORVIK_COM_INTERFACE(IOleCoreEmpty, ZORVIK_IOLECOREEMPTY_METHODS)

// The export families.
ZORVIK_COM_INTERFACE(IOleCV, ZORVIK_IOLECV_METHODS)
ZORVIK_COM_INTERFACE(IOleAL, ZORVIK_IOLEAL_METHODS)
ZORVIK_COM_INTERFACE(IOleEV, ZORVIK_IOLEEV_METHODS)
ZORVIK_COM_INTERFACE(IOleDB, ZORVIK_IOLEDB_METHODS)
ZORVIK_COM_INTERFACE(IOleAP, ZORVIK_IOLEAP_METHODS)
ZORVIK_COM_INTERFACE(IOleMT, ZORVIK_IOLEMT_METHODS)
ZORVIK_COM_INTERFACE(IOleTR, ZORVIK_IOLETR_METHODS)

}  // namespace zorvik
