/*
 * Calls the entry points of VantorADO.dll by name and puts a fallback in place of an export that
 * is not found. A binding pairs an export name with a fallback of the same call form; its wrapper
 * resolves the binding and then calls the result, unless resolveOnly is set. GetGatewayProc looks
 * names up in a module that it loads once and keeps, so RegisterGatewayModule has to run before
 * the first lookup. ResolveGatewayBindings goes through the wrappers in resolve-only mode and then
 * through the exports that have no wrapper.
 */
#include "datasources/gateway_bindings.h"

#include <memory>
#include <string>

#include "core/task_factories.h"
#include "platform/corelib/corelib_project.h"
#include "platform/win/module_loader.h"

namespace zorvik {

// Defined with the criteria that the filter grammar gives (gateway_criteria.cpp).
std::int32_t GenerateGatewayCriterias(const char16_t* filter, std::int32_t columnCount,
                                      const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                      GatewayCriteriaList* criteria);

namespace {

// Fallbacks, one per call form: C++ calls no function through a pointer of another type.
template <typename Result, typename... Args>
Result ReturnZero(Args...) {
  // Result{} is 0 for the integer forms and 0.0 for double. The arguments are ignored, so output
  // structures keep what the caller had in them.
  return Result{};
}
template <typename... Args>
std::int32_t ReturnMinusOne(Args...) {
  // Serves exports such as VnADODelete and VnADOXHQuery, where the caller can then tell a missing
  // export from a result of 0.
  return -1;
}
template <typename... Args>
void EmptyVirtual(Args...) {}
// Without a holder the result is a literal that lives as long as the program. With one, the holder
// is emptied and the result points into it, so it is valid only while the holder lives and stays
// unchanged.
const char16_t* GatewayEmptyStringFallback(const GatewayValue*, CWideStringHolder<64>* text) {
  if (!text) return u"";
  *text = u"";
  return text->c_str();
}
// Hands back the caller's own pointer, so a null time gives a null result.
FileTime* GatewayZeroTimeFallback(const GatewayValue*, FileTime* time) {
  if (time) *time = FileTime{};
  return time;
}
// The value that should have been stored is dropped and the target becomes null, so it does not go
// on showing what it held before. Args are the parameters after the target; with none, this is the
// form of VnADOSetNull.
template <typename... Args>
void GatewaySetValueFallback(GatewayValue* value, Args...) {
  if (value) value->kind = kGatewayNull;
}
// Marks the criterion invalid, so one that could not be filled in does not keep the operator of an
// earlier use.
template <typename... Args>
void GatewayCriteriaFallback(GatewayCriterion* criterion, Args...) {
  if (criterion) criterion->op = kGatewayInvalid;
}
// A size of 1 is enough, for the terminator alone. With no buffer or no room nothing is written
// and a literal is returned, so the result is never null.
const char16_t* EmptyStringFallback(const GatewayValue*, char16_t* text, std::int32_t size) {
  if (!text || size <= 0) return u"";
  text[0] = u'\0';
  return text;
}
const char16_t* GetEmptyStringStub() { return u""; }

// The template arguments spell out the parameters of the export, which gives the fallback exactly
// the pointer type that the binding expects. When a signature changes, its Fn type, this list and
// the wrapper's call have to change together.
GatewayBinding<VnADOKeepGatewayOpenFn> g_keepGatewayOpen("VnADOKeepGatewayOpen", &EmptyVirtual<std::int32_t>);
GatewayBinding<VnADOLoadDefaultsExFn> g_loadDefaultsEx("VnADOLoadDefaultsEx",
                                                       &ReturnZero<std::int32_t, GatewayConnectionSettings*,
                                                                   const char16_t*>);
GatewayBinding<VnADOOpenExFn> g_openEx("VnADOOpenEx",
                                       &ReturnZero<GatewayHandle, GatewayConnectionSettings*, const char16_t*,
                                                   std::int32_t, const char16_t* const*, const std::int32_t*,
                                                   std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t>);
GatewayBinding<VnADOCloseFn> g_adoClose("VnADOClose", &EmptyVirtual<GatewayHandle>);
GatewayBinding<VnADOGenerateCriteriasFn> g_generateCriterias(
    "VnADOGenerateCriterias", &ReturnZero<std::int32_t, const char16_t*, std::int32_t, const char16_t* const*,
                                          const std::int32_t*, GatewayCriteriaList*>);
// The fallback has two integers between the handle and the criteria count that the wrapper's
// callers never see.
GatewayBinding<VnADOQueryFn> g_query("VnADOQuery",
                                     &ReturnZero<std::int32_t, GatewayHandle, std::int32_t, std::int32_t,
                                                 std::int32_t, const GatewayCriterion*, std::int32_t,
                                                 const GatewaySortEntry*, std::int32_t, std::int32_t>);
GatewayBinding<VnADONextFn> g_next("VnADONext", &ReturnZero<std::int32_t, GatewayHandle, GatewayValue*>);
GatewayBinding<VnADOMoveToFn> g_adoMoveTo("VnADOMoveTo", &ReturnZero<std::int32_t, GatewayHandle, std::int32_t>);
GatewayBinding<VnADOGetAtFn> g_getAt("VnADOGetAt",
                                     &ReturnZero<std::int32_t, GatewayHandle, GatewayValue*, std::int32_t>);
GatewayBinding<VnADOGetCurrentPosFn> g_getCurrentPos("VnADOGetCurrentPos", &ReturnZero<std::int32_t, GatewayHandle>);
GatewayBinding<VnADOGetDoubleFn> g_getDouble("VnADOGetDouble", &ReturnZero<double, const GatewayValue*>);
GatewayBinding<VnADOGetTSFn> g_getTS("VnADOGetTS", &GatewayZeroTimeFallback);
GatewayBinding<VnADOGetStringPropertyFn> g_getStringProperty("VnADOGetStringProperty", &GatewayEmptyStringFallback);
GatewayBinding<VnADOGetStringFn> g_getString("VnADOGetString", &EmptyStringFallback);
// The setter fallbacks already name GatewayValue* as their first parameter, so the list here holds
// only what follows it: nothing for null, one type for the others.
GatewayBinding<VnADOSetNullFn> g_setNull("VnADOSetNull", &GatewaySetValueFallback<>);
GatewayBinding<VnADOSetBoolFn> g_setBool("VnADOSetBool", &GatewaySetValueFallback<std::int32_t>);
GatewayBinding<VnADOSetIntFn> g_setInt("VnADOSetInt", &GatewaySetValueFallback<std::int32_t>);
GatewayBinding<VnADOSetDoubleFn> g_setDouble("VnADOSetDouble", &GatewaySetValueFallback<double>);
GatewayBinding<VnADOSetStringFn> g_setString("VnADOSetString", &GatewaySetValueFallback<const char16_t*>);
GatewayBinding<VnADOSetTSFn> g_setTS("VnADOSetTS", &GatewaySetValueFallback<const FileTime*>);
GatewayBinding<VnADOAddFn> g_add("VnADOAdd", &ReturnZero<std::int32_t, GatewayHandle, const GatewayValue*>);
GatewayBinding<VnADOUpdateCurrentFn> g_updateCurrent("VnADOUpdateCurrent",
                                                     &ReturnZero<std::int32_t, GatewayHandle, std::int32_t,
                                                                 const std::int32_t*, const GatewayValue*>);
// Gives -1 where most bindings give 0, so a missing export does not look like a deletion that
// removed nothing.
GatewayBinding<VnADODeleteFn> g_adoDelete("VnADODelete",
                                       &ReturnMinusOne<GatewayHandle, std::int32_t, const GatewayCriterion*>);
GatewayBinding<VnADOSetDecimationFn> g_setDecimation("VnADOSetDecimation",
                                                     &ReturnZero<std::int32_t, GatewayHandle, std::int32_t>);
// As with the setters, the criterion itself is not listed, only the parameters after it.
GatewayBinding<VnADOSetCriteriaFn> g_setCriteria("VnADOSetCriteria", &GatewayCriteriaFallback<std::int32_t>);
GatewayBinding<VnADOSetDoubleCriteriaFn> g_setDoubleCriteria(
    "VnADOSetDoubleCriteria", &GatewayCriteriaFallback<std::int32_t, std::int32_t, double>);
GatewayBinding<VnADOSetTSCriteriaFn> g_setTSCriteria(
    "VnADOSetTSCriteria", &GatewayCriteriaFallback<std::int32_t, std::int32_t, const FileTime*>);
GatewayBinding<VnADOLoadDBConfigExFn> g_loadDBConfigEx(
    "VnADOLoadDBConfigEx", &ReturnZero<std::int32_t, GatewayDatabaseConfig*, const char16_t*>);
GatewayBinding<VnADOOpenFromConfigFn> g_openFromConfig(
    "VnADOOpenFromConfig",
    &ReturnZero<GatewayHandle, const char16_t*, const char16_t*, std::int32_t, const char16_t* const*,
                const std::int32_t*, std::int32_t, std::int32_t*, std::int32_t, std::int32_t, std::int32_t>);
GatewayBinding<VnADOLoadXHConfigFn> g_loadXHConfig(
    "VnADOLoadXHConfig", &ReturnZero<std::int32_t, GatewayHistorianSettings*, const char16_t*>);
GatewayBinding<VnADOXHOpenFn> g_xhOpen("VnADOXHOpen",
                                       &ReturnZero<GatewayHandle, std::int32_t, GatewayHistorianSettings*,
                                                   const char16_t*, std::int32_t, const char16_t* const*,
                                                   const std::int32_t*>);
GatewayBinding<VnADOXHQueryFn> g_xhQuery("VnADOXHQuery", &ReturnMinusOne<GatewayHandle, FileTime, FileTime>);

// Exports that only the TCP server's start resolves, bound by name with their fallbacks.
using AnyVoidFn = void();
// The fallbacks differ in type, so the table carries them as plain addresses. Such an address is
// fit to be stored and compared; before a call it would have to be cast back to the function's
// real type.
struct ResolvedOnly {
  const char* name;
  void* fallback;
};
// These helpers pick the instantiation without further parameters. That is enough because the
// exports in the table are looked up here and not called.
void* ZeroEntry() { return reinterpret_cast<void*>(&ReturnZero<std::int32_t>); }
void* MinusOneEntry() { return reinterpret_cast<void*>(&ReturnMinusOne<>); }
void* EmptyEntry() { return reinterpret_cast<void*>(&EmptyVirtual<>); }
void* SetValueEntry() { return reinterpret_cast<void*>(&GatewaySetValueFallback<>); }

// The list is built on the first call and kept for the rest of the program; the language makes
// that first build safe when threads arrive together. Holding each binding by pointer keeps its
// address fixed while the vector grows.
std::vector<std::unique_ptr<GatewayBinding<AnyVoidFn>>>& ResolvedOnlyBindings() {
  static std::vector<std::unique_ptr<GatewayBinding<AnyVoidFn>>> bindings = [] {
    // This table goes away once the list is built. The names are literals, so a binding that keeps
    // the pointer still has a valid one.
    const ResolvedOnly names[] = {
        {"VnADOGetConnectionInfo", ZeroEntry()},
        {"VnADOGetDBSettings", ZeroEntry()},
        {"VnADOSaveDBConfigEx", ZeroEntry()},
        {"VnADOSaveDefaultDBConfigEx", ZeroEntry()},
        {"VnADOLoadDefaultDBConfigEx", ZeroEntry()},
        {"VnADOEndQuery", EmptyEntry()},
        {"VnADOPrevious", ZeroEntry()},
        {"VnADOGetNullString", reinterpret_cast<void*>(&GetEmptyStringStub)},
        {"VnADOUpdate", ZeroEntry()},
        {"VnADODeleteEx", MinusOneEntry()},
        {"VnADOSetTraceFunction", EmptyEntry()},
        {"VnADOTrace", EmptyEntry()},
        {"VnADOSync", ZeroEntry()},
        {"VnADOSyncStatus", MinusOneEntry()},
        {"VnADOGetPrimaryTable", ZeroEntry()},
        {"VnADOGetSecondaryTable", ZeroEntry()},
        {"VnADOXHAdd", ZeroEntry()},
        {"VnADOSaveXHConfig", ZeroEntry()},
        {"VnADOGetUpdateTags", EmptyEntry()},
        {"VnADOGetBool", ZeroEntry()},
        {"VnADOGetInt", ZeroEntry()},
        {"VnADOSetLocalTS", SetValueEntry()},
        {"VnADOSetLocalST", SetValueEntry()},
        {"VnADOSetTSFromStr", SetValueEntry()},
    };
    std::vector<std::unique_ptr<GatewayBinding<AnyVoidFn>>> made;
    for (const ResolvedOnly& entry : names)
      made.push_back(std::make_unique<GatewayBinding<AnyVoidFn>>(entry.name,
                                                                 reinterpret_cast<AnyVoidFn*>(entry.fallback)));
    return made;
  }();
  return bindings;
}

}  // namespace

// Gives back the fallback in three cases: no module, no name, or no export of that name. The
// result is null only when the fallback is.
void* GetGatewayProc(const char* name, void* fallback) {
  static std::once_flag loaded;
  static std::unique_ptr<LoadedModule> library;
  // The outcome of the first load is final. Later calls, from any thread, use the same module or
  // the same absence, so a module registered or installed afterwards is not picked up. Keeping the
  // module in a static also keeps the addresses taken from it valid.
  std::call_once(loaded, [] { library = LoadModuleIfPresent(APCorvaneBinPath(u"VantorADO.dll")); });
  // The name has to be tested before the next line, since a string view cannot be built from a
  // null pointer.
  if (!library || !name) return fallback;
  const std::string_view entry(name);
  // A name longer than the limit is looked up by its first kMaxGatewayExportName characters;
  // substr leaves a shorter one as it is.
  void* found = library->FindEntry(entry.substr(0, kMaxGatewayExportName));
  return found ? found : fallback;
}

// Registers under the same file name that GetGatewayProc asks for; the two have to stay equal. The
// criteria generator is passed in as a pointer, so the entries get the filter grammar from here.
void RegisterGatewayModule() {
  RegisterBuiltinModule(u"VantorADO.dll", GatewayModuleEntries(&GenerateGatewayCriterias));
}

// Registration comes first because KeepGatewayOpen resolves an export: if that were the first
// lookup, the choice of module would be settled before the built-in one was known.
void InstallGatewayBindings() {
  RegisterGatewayModule();
  SetGatewayKeepOpen(&KeepGatewayOpen);
}

// The pattern of the wrappers below: resolve in either mode, then call only if asked to. A
// resolve-only call does not touch the other arguments, so zeros and null pointers will do for
// them.
void VnADOKeepGatewayOpen(std::int32_t keep, bool resolveOnly) {
  auto* function = g_keepGatewayOpen.Resolve();
  if (!resolveOnly) function(keep);
}

std::int32_t VnADOLoadDefaultsEx(GatewayConnectionSettings* settings, const char16_t* projectFile, bool resolveOnly) {
  auto* function = g_loadDefaultsEx.Resolve();
  return resolveOnly ? 0 : function(settings, projectFile);
}

GatewayHandle VnADOOpenEx(GatewayConnectionSettings* settings, const char16_t* configFolder, std::int32_t columnCount,
                          const char16_t* const* columnNames, const std::int32_t* columnKinds, std::int32_t flag,
                          bool resolveOnly) {
  auto* function = g_openEx.Resolve();
  // The export takes five integers after the column kinds. The first four are passed as 0 and the
  // caller's flag goes last; put in an earlier place it would still compile, as all five have one
  // type.
  return resolveOnly ? 0 : function(settings, configFolder, columnCount, columnNames, columnKinds, 0, 0, 0, 0, flag);
}

void VnADOClose(GatewayHandle handle, bool resolveOnly) {
  auto* function = g_adoClose.Resolve();
  if (!resolveOnly) function(handle);
}

std::int32_t VnADOGenerateCriterias(const char16_t* filter, std::int32_t columnCount,
                                    const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                    GatewayCriteriaList* criteria, bool resolveOnly) {
  auto* function = g_generateCriterias.Resolve();
  return resolveOnly ? 0 : function(filter, columnCount, columnNames, columnKinds, criteria);
}

std::int32_t VnADOQuery(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria,
                        std::int32_t sortCount, const GatewaySortEntry* sort, std::int32_t limit, std::int32_t flag,
                        bool resolveOnly) {
  auto* function = g_query.Resolve();
  // The two zeros fill the places between the handle and the criteria. Each count goes directly
  // before its array.
  return resolveOnly ? 0 : function(handle, 0, 0, criteriaCount, criteria, sortCount, sort, limit, flag);
}

// With the fallback the answer is 0 and the row is not written, so a loop that runs while this is
// nonzero does not start.
BOOL VnADONext(GatewayHandle handle, GatewayValue* row, bool resolveOnly) {
  auto* function = g_next.Resolve();
  return resolveOnly ? 0 : function(handle, row);
}

BOOL VnADOMoveTo(GatewayHandle handle, std::int32_t position, bool resolveOnly) {
  auto* function = g_adoMoveTo.Resolve();
  return resolveOnly ? 0 : function(handle, position);
}

BOOL VnADOGetAt(GatewayHandle handle, GatewayValue* row, std::int32_t position, bool resolveOnly) {
  auto* function = g_getAt.Resolve();
  return resolveOnly ? 0 : function(handle, row, position);
}

// A result of 0 does not prove that there is a cursor: the fallback and the resolve-only call give
// it too.
std::int32_t VnADOGetCurrentPos(GatewayHandle handle, bool resolveOnly) {
  auto* function = g_getCurrentPos.Resolve();
  return resolveOnly ? 0 : function(handle);
}

double VnADOGetDouble(const GatewayValue* value, bool resolveOnly) {
  auto* function = g_getDouble.Resolve();
  return resolveOnly ? 0 : function(value);
}

FileTime* VnADOGetTS(const GatewayValue* value, FileTime* time, bool resolveOnly) {
  auto* function = g_getTS.Resolve();
  if (!resolveOnly) return function(value, time);
  // A resolve-only call clears the time just as the fallback would, so the caller's variable is
  // defined in both modes. The test is needed because ResolveGatewayBindings passes null.
  if (time) *time = FileTime{};
  return time;
}

const char16_t* VnADOGetStringProperty(const GatewayValue* value, CWideStringHolder<64>* text, bool resolveOnly) {
  auto* function = g_getStringProperty.Resolve();
  // The holder is left alone here, while the fallback empties it. After a resolve-only call, only
  // the returned text is known to be empty.
  return resolveOnly ? u"" : function(value, text);
}

const char16_t* VnADOGetString(const GatewayValue* value, char16_t* text, std::int32_t size, bool resolveOnly) {
  auto* function = g_getString.Resolve();
  // The buffer stays unwritten in resolve-only mode, so the caller should read the returned
  // pointer and not the buffer.
  return resolveOnly ? u"" : function(value, text, size);
}

void VnADOSetNull(GatewayValue* value, bool resolveOnly) {
  auto* function = g_setNull.Resolve();
  if (!resolveOnly) function(value);
}
void VnADOSetBool(GatewayValue* value, std::int32_t b, bool resolveOnly) {
  auto* function = g_setBool.Resolve();
  if (!resolveOnly) function(value, b);
}
// If the export is missing, the number is lost and the value reads as null, not as 0.
void VnADOSetInt(GatewayValue* value, std::int32_t n, bool resolveOnly) {
  auto* function = g_setInt.Resolve();
  if (!resolveOnly) function(value, n);
}
void VnADOSetDouble(GatewayValue* value, double d, bool resolveOnly) {
  auto* function = g_setDouble.Resolve();
  if (!resolveOnly) function(value, d);
}
void VnADOSetString(GatewayValue* value, const char16_t* text, bool resolveOnly) {
  auto* function = g_setString.Resolve();
  if (!resolveOnly) function(value, text);
}
void VnADOSetTS(GatewayValue* value, const FileTime* time, bool resolveOnly) {
  auto* function = g_setTS.Resolve();
  if (!resolveOnly) function(value, time);
}

BOOL VnADOAdd(GatewayHandle handle, const GatewayValue* row, bool resolveOnly) {
  auto* function = g_add.Resolve();
  return resolveOnly ? 0 : function(handle, row);
}

BOOL VnADOUpdateCurrent(GatewayHandle handle, std::int32_t count, const std::int32_t* columns,
                        const GatewayValue* values, bool resolveOnly) {
  auto* function = g_updateCurrent.Resolve();
  return resolveOnly ? 0 : function(handle, count, columns, values);
}

std::int32_t VnADODelete(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria,
                         bool resolveOnly) {
  auto* function = g_adoDelete.Resolve();
  // Resolving alone gives 0; -1 comes from the fallback, when a real call finds no export.
  return resolveOnly ? 0 : function(handle, criteriaCount, criteria);
}

std::int32_t VnADOSetDecimation(GatewayHandle handle, std::int32_t decimation, bool resolveOnly) {
  auto* function = g_setDecimation.Resolve();
  return resolveOnly ? 0 : function(handle, decimation);
}

// After a call that reached the fallback, op is kGatewayInvalid whatever operator was asked for.
void VnADOSetCriteria(GatewayCriterion* criterion, std::int32_t op, bool resolveOnly) {
  auto* function = g_setCriteria.Resolve();
  if (!resolveOnly) function(criterion, op);
}

// The fallback changes op alone: column and number are not stored, so the criterion's other
// members keep their earlier content.
void VnADOSetDoubleCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, double d,
                            bool resolveOnly) {
  auto* function = g_setDoubleCriteria.Resolve();
  if (!resolveOnly) function(criterion, column, op, d);
}

void VnADOSetTSCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, const FileTime* time,
                        bool resolveOnly) {
  auto* function = g_setTSCriteria.Resolve();
  if (!resolveOnly) function(criterion, column, op, time);
}

std::int32_t VnADOLoadDBConfigEx(GatewayDatabaseConfig* config, const char16_t* path, bool resolveOnly) {
  auto* function = g_loadDBConfigEx.Resolve();
  return resolveOnly ? 0 : function(config, path);
}

GatewayHandle VnADOOpenFromConfig(const char16_t* configPath, const char16_t* configFolder, std::int32_t columnCount,
                                  const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                  std::int32_t flag, std::int32_t* status, std::int32_t mode, bool resolveOnly) {
  auto* function = g_openFromConfig.Resolve();
  // Two zeros stand between the status and the mode. The fallback returns 0 without writing the
  // status, so a caller that reads it afterwards has to set it beforehand.
  return resolveOnly ? 0
                     : function(configPath, configFolder, columnCount, columnNames, columnKinds, flag, status, 0, 0,
                                mode);
}

// A 0 from the fallback leaves the settings as they were, so they are not to be read as loaded.
std::int32_t VnADOLoadXHConfig(GatewayHistorianSettings* settings, const char16_t* path, bool resolveOnly) {
  auto* function = g_loadXHConfig.Resolve();
  return resolveOnly ? 0 : function(settings, path);
}

GatewayHandle VnADOXHOpen(std::int32_t group, GatewayHistorianSettings* settings, const char16_t* configFolder,
                          std::int32_t columnCount, const char16_t* const* columnNames,
                          const std::int32_t* columnKinds, bool resolveOnly) {
  auto* function = g_xhOpen.Resolve();
  return resolveOnly ? 0 : function(group, settings, configFolder, columnCount, columnNames, columnKinds);
}

std::int32_t VnADOXHQuery(GatewayHandle handle, FileTime start, FileTime end, bool resolveOnly) {
  auto* function = g_xhQuery.Resolve();
  // Resolving alone gives -1, the same answer as the fallback.
  return resolveOnly ? -1 : function(handle, start, end);
}

// The zeros and nulls are placeholders that resolve-only calls do not use. Running this early
// moves the lookups to that moment, away from the first real request. A new wrapper with the same
// last parameter can join the list with a call of this kind; an export without a wrapper belongs
// in ResolvedOnlyBindings.
void ResolveGatewayBindings() {
  VnADOKeepGatewayOpen(0, true);
  VnADOLoadDefaultsEx(nullptr, nullptr, true);
  VnADOOpenEx(nullptr, nullptr, 0, nullptr, nullptr, 0, true);
  VnADOClose(0, true);
  VnADOGenerateCriterias(nullptr, 0, nullptr, nullptr, nullptr, true);
  VnADOQuery(0, 0, nullptr, 0, nullptr, 0, 0, true);
  VnADONext(0, nullptr, true);
  VnADOMoveTo(0, 0, true);
  VnADOGetAt(0, nullptr, 0, true);
  VnADOGetCurrentPos(0, true);
  VnADOGetDouble(nullptr, true);
  VnADOGetTS(nullptr, nullptr, true);
  VnADOGetStringProperty(nullptr, nullptr, true);
  VnADOGetString(nullptr, nullptr, 0, true);
  VnADOSetNull(nullptr, true);
  VnADOSetBool(nullptr, 0, true);
  VnADOSetInt(nullptr, 0, true);
  VnADOSetDouble(nullptr, 0, true);
  VnADOSetString(nullptr, nullptr, true);
  VnADOSetTS(nullptr, nullptr, true);
  VnADOAdd(0, nullptr, true);
  VnADOUpdateCurrent(0, 0, nullptr, nullptr, true);
  VnADODelete(0, 0, nullptr, true);
  VnADOSetDecimation(0, 0, true);
  VnADOSetCriteria(nullptr, 0, true);
  VnADOLoadDBConfigEx(nullptr, nullptr, true);
  VnADOOpenFromConfig(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, true);
  VnADOLoadXHConfig(nullptr, nullptr, true);
  VnADOXHOpen(0, nullptr, nullptr, 0, nullptr, nullptr, true);
  VnADOXHQuery(0, FileTime{}, FileTime{}, true);
  // The first pass also builds the list. The resolved addresses are not used here.
  for (const auto& binding : ResolvedOnlyBindings()) binding->Resolve();
}

// Gives the keep-open hook a plain function with two integers: the wrapper takes a bool, and any
// nonzero value counts as resolve only.
void KeepGatewayOpen(std::int32_t keep, std::int32_t resolveOnly) { VnADOKeepGatewayOpen(keep, resolveOnly != 0); }

}  // namespace zorvik
