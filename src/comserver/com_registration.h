// The registration of the run-time's two COM classes under HKEY_CLASSES_ROOT of the registry
// stand-in, written at every start of each server so that clients of this process find it by
// CLSID or ProgID. Each entry is written on its own; a failed write is not reported and does
// not stop the others. Without an application object or registry nothing is written.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

namespace zorvik {

class CZorvikApp;

inline constexpr CLSID kClsidOpcServer = {0xcd049e4b, 0x67fb, 0x4673, {0xbf, 0x09, 0x8d, 0x47, 0x89, 0x6e, 0x3d, 0x09}};
inline constexpr CLSID kClsidOleServer = {0x6df174e4, 0xb556, 0x4069, {0x9f, 0xa2, 0x7a, 0xca, 0xa0, 0x8a, 0x69, 0xf3}};
inline constexpr char16_t kOpcServerProgId[] = u"Vantor.Scada.OPC";
inline constexpr char16_t kOleServerProgId[] = u"Vantor.OLE.Server";

// The OPC DA server's ten entries; on the OPC server task's thread when it starts.
void RegisterOpcServer(CZorvikApp* application);
// The automation server's eight entries.
void RegisterOleServer(CZorvikApp* application);

// The local-server command of a program file: its full path in one pair of double quotation
// marks, blanks and all.
std::u16string LocalServerCommand(std::u16string_view modulePath);
// That of this program.
std::u16string QuotedModulePath();

}  // namespace zorvik
