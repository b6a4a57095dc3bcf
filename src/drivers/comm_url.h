// CCommUrl: the communication URL of a tag, "SCHEME/name/address/scale1/scale2/access/
// readmode/extra", parsed for the driver tasks and the OPC clients.
//
// - Fields are split at "/"; a run of them is one separator and a leading one is skipped, so
//   no field is empty. Only the first kMaxChars characters count. In every field after the
//   scheme, "\u002F" stands for a "/".
// - The scheme is recognised by the beginning of field 0 without regard to case (DRIVER,
//   OPCUA, OPC, SOURCE); field 1 names the driver (DRIVER), the OPC server (OPC), or else an
//   integration connection of the tag-integration library, whose kind then gives the scheme.
//   Without that library or connection the scheme stays as field 0 gave it.
// - Every number and text not given stays 0 or empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/driver_sheet_records.h"

namespace zorvik {

class ITagIntegration;

enum CommUrlScheme : std::int32_t {
  kSchemeNone = 0,
  kSchemeDriver = 1,
  kSchemeOpc = 2,
  kSchemeOpcUa = 3,
  kSchemeSource = 4,
};

class CCommUrl {
 public:
  static constexpr std::size_t kMaxChars = 1024;

  // Keeps the pointer (the text must outlive the object) and parses the text; null is an
  // empty URL.
  explicit CCommUrl(const char16_t* source);

  const char16_t* source = nullptr;
  std::int32_t scheme = kSchemeNone;
  std::int32_t integrationNumber = 0;
  std::u16string driverName;
  std::u16string serverName;
  std::u16string address;
  std::int32_t readMode = kReadOnScreen;  // the line words of driver_sheet_records.h
  std::int32_t access = kAccessRead;
  double scale1 = 0;
  double scale2 = 0;
  std::u16string extraText;
  std::u16string station;
  // The integration connection that field 1 named, as written; empty when none was found.
  std::u16string integrationName;
  std::u16string integrationText;
  std::int32_t integrationValue1 = 0;
  std::int32_t integrationValue2 = 0;
  float integrationReal = 0;
  std::int32_t integrationValue3 = 0;
  // How many fields the text gave: a reader can tell a word left out from one given.
  std::int32_t fieldCount = 0;

 private:
  void ResolveConnection(std::u16string_view name);
};

// The URL with every "%%i%%" replaced by `index` in decimal.
std::u16string ReplaceArrayIndex(std::u16string_view url, int index);

// The tag-integration instance, or null: "Morbel.dll" and its TagIntegrationGetInstance are
// bound once per process (thread-safe), and the outcome, also a failure, is kept.
ITagIntegration* GetTagIntegration();

}  // namespace zorvik
