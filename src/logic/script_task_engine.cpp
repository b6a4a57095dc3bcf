// The script task's engine: made from the generated source on the task thread, asked for the
// procedure of each task script, called when a task script's execution expression is nonzero,
// and the errors it reports written to the log and the event log.
#include <atomic>
#include <cstdlib>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "logic/script_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::uint32_t kCannotLoadScriptString = 527;
constexpr std::uint32_t kGlobalErrorString = 528;
constexpr std::uint32_t kGroupErrorString = 529;
constexpr std::uint32_t kStartupErrorString = 531;
constexpr std::uint32_t kHideScriptWarningString = 555;
constexpr int kScriptEventType = 6;
constexpr unsigned kMbYesNo = 0x4;
constexpr int kIdYes = 6;
constexpr std::int32_t kEmptyExpressionLength = 4;

// Set once the user was told that the engine cannot be used; clear at process start.
std::atomic<bool> g_vbScriptWarningShown{false};

// A text read as a number, as the execution expression's text result is judged: the number it
// starts with (after blanks), 0 when it starts with none.
double LeadingNumber(std::u16string_view text) {
  const std::string narrow = Utf16ToUtf8(text);
  return std::strtod(narrow.c_str(), nullptr);
}

}  // namespace

bool CScriptTask::BindScriptRun() {
  if (m_run.create != nullptr) return true;
  if (m_runModule == nullptr) m_runModule = LoadModuleIfPresent(kScriptRunModule);
  if (m_runModule == nullptr) return false;
  return m_run.Bind(*m_runModule);
}

void CScriptTask::StopScriptEngine() {
  std::lock_guard guard(m_engineStopLock);
  m_engineStopping = true;
  if (m_engineToStop != 0) m_engineStop(m_engineToStop);
}

void CScriptTask::PublishEngine(std::uintptr_t engine) {
  std::lock_guard guard(m_engineStopLock);
  m_engineToStop = engine;
  m_engineStop = m_run.stop;
  // A stop that came before the engine was made ends it at once.
  if (engine != 0 && m_engineStopping) m_engineStop(engine);
}

void CScriptTask::StartScriptEngine() {
  if (m_hEngine != 0) {
    PublishEngine(0);
    m_run.destroy(m_hEngine);
  }
  BuildScriptSource();
  m_hEngine = BindScriptRun() ? m_run.create(kDefaultScriptLanguage.data(), m_generatedSource.c_str(), nullptr, nullptr) : 0;
  if (m_hEngine != 0) {
    m_run.setCallback(m_hEngine, this, &CScriptTask::ScriptErrorCallback);
    PublishEngine(m_hEngine);
    if (m_run.start(m_hEngine, GetTaskId(), nullptr, nullptr) != 0) {
      ResolveTaskScripts();
      return;
    }
  }
  if (!g_vbScriptWarningShown) ShowVBScriptLoadError();
}

void CScriptTask::ResolveTaskScripts() {
  m_procIds.resize(static_cast<std::size_t>(m_sheetCount), 0);
  for (int k = 0; k < m_sheetCount; ++k) {
    const auto entry = static_cast<std::size_t>(k) + 2;
    if (entry >= m_compiledTexts.size() || m_compiledTexts[entry].empty()) continue;
    const std::u16string name = FormatWide(u"Script%04d", k + 1);
    std::int32_t id = 0;
    if (m_run.addCode(m_hEngine, name.c_str(), &id) != 0) m_procIds[static_cast<std::size_t>(k)] = id;
  }
}

void CScriptTask::RunTaskScript(int k) {
  if (k < 0 || k >= m_sheetCount || m_hEngine == 0 || IsStopRequested()) return;
  const auto index = static_cast<std::size_t>(k);
  if (index >= m_procIds.size() || index >= m_executionCode.size() || m_executionCode[index].empty()) return;
  const std::vector<std::uint8_t>& code = m_executionCode[index];
  if (CompiledLength(code.data()) == kEmptyExpressionLength) return;
  MathValue result;
  MTExecute2(code.data(), result, k + 1, -1, GetTaskId(), nullptr);
  bool run = false;
  switch (result.type) {
    // The expression engine's comparisons give Booleans, which count as integers here.
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer): run = result.value.integer != 0; break;
    case static_cast<std::int32_t>(TagType::Real): run = result.value.real != 0.0; break;
    case static_cast<std::int32_t>(TagType::String): run = LeadingNumber(result.value.text) != 0.0; break;
    default: break;
  }
  if (!run) return;
  VARIANT value;
  VariantInit(&value);
  m_run.execute(m_hEngine, m_procIds[index], nullptr, nullptr, &value);
  VariantClear(&value);
}

void CScriptTask::ScriptErrorCallback(void* context, EXCEPINFO* info, void* /*unused*/, std::int32_t line) {
  // The resource strings are process-wide here, so there is no module state to switch.
  if (context != nullptr && info != nullptr) static_cast<CScriptTask*>(context)->ReportScriptError(info, line);
}

void CScriptTask::ReportScriptError(const EXCEPINFO* info, std::int32_t line) {
  std::int32_t mapped = line - m_headerLineCount;
  std::size_t section = 0;
  while (section < m_sectionStarts.size() &&
         static_cast<std::uint32_t>(m_sectionStarts[section]) <= static_cast<std::uint32_t>(mapped))
    ++section;
  if (section > 0) mapped -= m_sectionStarts[section - 1];
  const std::int32_t code = info->wCode != 0 ? info->wCode : info->scode;
  const std::u16string description(BstrView(info->bstrDescription));
  std::u16string message;
  if (section <= 1) {
    std::u16string name;
    m_globalFiles.MapLine(name, mapped);
    message = FormatWide(LoadResourceString(kGlobalErrorString), mapped, description, code);
  } else if (section == 2) {
    message = FormatWide(LoadResourceString(kStartupErrorString), mapped, description, code);
  } else {
    message = FormatWide(LoadResourceString(kGroupErrorString), static_cast<int>(section) - 2, mapped - 1, description, code);
  }
  CVTrace(message);
  if (EVIsEnabledEventLogger() != 0 && EVIsEnabledEventType(kScriptEventType) != 0)
    EVGenerateGeneralEvent(kScriptEventType, message);
}

void CScriptTask::ShowVBScriptLoadError() {
  const std::u16string text = LoadResourceString(kCannotLoadScriptString);
  CVTrace(text);
  if (APGetInt(u"Install", u"WarnVBScriptError", 1) == 0) return;
  g_vbScriptWarningShown = true;
  CZorvikApp::CEMessageBox(text, kMbOk | kMbIconError);
  if (CZorvikApp::CEMessageBox(kHideScriptWarningString, kMbYesNo) == kIdYes)
    APSetStr(u"Install", u"WarnVBScriptError", u"0");
}

void CScriptTask::ResetVBScriptWarning() { g_vbScriptWarningShown = false; }

}  // namespace zorvik
