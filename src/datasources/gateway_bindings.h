// The bindings of the database gateway "VantorADO.dll": the library is loaded on the first
// look-up and each export bound by name when first needed; a missing library or export binds
// its fallback, whose neutral answer (no handle, no record, a null value, an invalid
// criterion) makes databases simply unavailable.
//
// Contract:
// - GetGatewayProc loads the library once per process (a failed load is not tried again) and
//   looks the name up cut to kMaxGatewayExportName characters; the fallback when not found.
// - Every binding is made once per process and shared by its callers; binding is thread-safe
//   (the TCP server resolves at its start while sources bind from worker threads).
// - Each operation takes a trailing resolve-only flag: set, it only binds and calls nothing,
//   answering 0, a zero time, an empty text or nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/db/gateway_module.h"

namespace zorvik {

inline constexpr std::size_t kMaxGatewayExportName = 254;

void* GetGatewayProc(const char* name, void* fallback);

// Installs the built-in gateway module under "VantorADO.dll".
void RegisterGatewayModule();
// What the program wires up: the module, and KeepGatewayOpen as start-up's last call.
void InstallGatewayBindings();

// One export, bound on first use.
template <typename Function>
class GatewayBinding {
 public:
  constexpr GatewayBinding(const char* name, Function* fallback) : m_name(name), m_fallback(fallback) {}
  Function* Resolve() {
    std::call_once(m_bound, [this] {
      m_function = reinterpret_cast<Function*>(GetGatewayProc(m_name, reinterpret_cast<void*>(m_fallback)));
    });
    return m_function;
  }

 private:
  const char* m_name;
  Function* m_fallback;
  std::once_flag m_bound;
  Function* m_function = nullptr;
};

using BOOL = std::int32_t;

void VnADOKeepGatewayOpen(std::int32_t keep, bool resolveOnly = false);
std::int32_t VnADOLoadDefaultsEx(GatewayConnectionSettings* settings, const char16_t* projectFile,
                                 bool resolveOnly = false);
GatewayHandle VnADOOpenEx(GatewayConnectionSettings* settings, const char16_t* configFolder, std::int32_t columnCount,
                          const char16_t* const* columnNames, const std::int32_t* columnKinds, std::int32_t flag,
                          bool resolveOnly = false);
void VnADOClose(GatewayHandle handle, bool resolveOnly = false);
std::int32_t VnADOGenerateCriterias(const char16_t* filter, std::int32_t columnCount,
                                    const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                    GatewayCriteriaList* criteria, bool resolveOnly = false);
std::int32_t VnADOQuery(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria,
                        std::int32_t sortCount, const GatewaySortEntry* sort, std::int32_t limit, std::int32_t flag,
                        bool resolveOnly = false);
BOOL VnADONext(GatewayHandle handle, GatewayValue* row, bool resolveOnly = false);
BOOL VnADOMoveTo(GatewayHandle handle, std::int32_t position, bool resolveOnly = false);
BOOL VnADOGetAt(GatewayHandle handle, GatewayValue* row, std::int32_t position, bool resolveOnly = false);
std::int32_t VnADOGetCurrentPos(GatewayHandle handle, bool resolveOnly = false);
double VnADOGetDouble(const GatewayValue* value, bool resolveOnly = false);
FileTime* VnADOGetTS(const GatewayValue* value, FileTime* time, bool resolveOnly = false);
const char16_t* VnADOGetStringProperty(const GatewayValue* value, CWideStringHolder<64>* text,
                                       bool resolveOnly = false);
const char16_t* VnADOGetString(const GatewayValue* value, char16_t* text, std::int32_t size,
                               bool resolveOnly = false);
void VnADOSetNull(GatewayValue* value, bool resolveOnly = false);
void VnADOSetBool(GatewayValue* value, std::int32_t b, bool resolveOnly = false);
void VnADOSetInt(GatewayValue* value, std::int32_t n, bool resolveOnly = false);
void VnADOSetDouble(GatewayValue* value, double d, bool resolveOnly = false);
void VnADOSetString(GatewayValue* value, const char16_t* text, bool resolveOnly = false);
void VnADOSetTS(GatewayValue* value, const FileTime* time, bool resolveOnly = false);
BOOL VnADOAdd(GatewayHandle handle, const GatewayValue* row, bool resolveOnly = false);
BOOL VnADOUpdateCurrent(GatewayHandle handle, std::int32_t count, const std::int32_t* columns,
                        const GatewayValue* values, bool resolveOnly = false);
std::int32_t VnADODelete(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria,
                         bool resolveOnly = false);
std::int32_t VnADOSetDecimation(GatewayHandle handle, std::int32_t decimation, bool resolveOnly = false);
void VnADOSetCriteria(GatewayCriterion* criterion, std::int32_t op, bool resolveOnly = false);
void VnADOSetDoubleCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, double d,
                            bool resolveOnly = false);
void VnADOSetTSCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, const FileTime* time,
                        bool resolveOnly = false);

// The trend grid source's.
std::int32_t VnADOLoadDBConfigEx(GatewayDatabaseConfig* config, const char16_t* path, bool resolveOnly = false);
GatewayHandle VnADOOpenFromConfig(const char16_t* configPath, const char16_t* configFolder, std::int32_t columnCount,
                                  const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                  std::int32_t flag, std::int32_t* status, std::int32_t mode,
                                  bool resolveOnly = false);
std::int32_t VnADOLoadXHConfig(GatewayHistorianSettings* settings, const char16_t* path, bool resolveOnly = false);
GatewayHandle VnADOXHOpen(std::int32_t group, GatewayHistorianSettings* settings, const char16_t* configFolder,
                          std::int32_t columnCount, const char16_t* const* columnNames,
                          const std::int32_t* columnKinds, bool resolveOnly = false);
// Answers -1 when only resolving.
std::int32_t VnADOXHQuery(GatewayHandle handle, FileTime start, FileTime end, bool resolveOnly = false);

// The TCP server's start: binds every export but VnADOSetDoubleCriteria and
// VnADOSetTSCriteria without calling any.
void ResolveGatewayBindings();

// Start-up's last step: with `resolveOnly` 0, VnADOKeepGatewayOpen (keep).
void KeepGatewayOpen(std::int32_t keep, std::int32_t resolveOnly);

}  // namespace zorvik
