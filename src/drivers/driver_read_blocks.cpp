// The read blocks of the main sheet: the compiler that groups the main sheet's lines into
// runs the driver fetches with one request each, behind the line index that holds every line,
// and their destruction.
#include <algorithm>

#include "drivers/driver_task.h"
#include "drivers/drv_traces.h"
#include "drivers/drv_work_items.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_queue_clean.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kScratchChars = 1026;
constexpr int kEvaluatedChars = 1025;
constexpr std::size_t kStationCacheSize = 20;
constexpr std::size_t kBlockLines = 4096;
constexpr std::size_t kZxQpBlockLines = 500;
constexpr char16_t kZxQpDriver[] = u"ZX_QP";
constexpr int kTagNameChars = 255;

// Scratch texts from the task's allocator: the evaluated line station, and a cache of 20
// pairs (station expression, its value) so that a main sheet of many lines of one station
// expression evaluates it once per compilation.
class StationScratch {
 public:
  explicit StationScratch(CSizeClassAllocator& allocator)
      : m_allocator(allocator),
        m_buffer(static_cast<char16_t*>(
            allocator.Alloc(static_cast<std::int32_t>((1 + 2 * kStationCacheSize) * kScratchChars * sizeof(char16_t))))) {}
  ~StationScratch() { m_allocator.Free(m_buffer); }
  StationScratch(const StationScratch&) = delete;
  StationScratch& operator=(const StationScratch&) = delete;

  bool Valid() const { return m_buffer != nullptr; }

  // The station a line's station text names: a text with "{" is an expression.
  std::u16string_view Evaluate(std::u16string_view raw) {
    if (raw.find(u'{') == std::u16string_view::npos) return raw;
    const std::u16string_view cut = raw.substr(0, kEvaluatedChars);
    for (std::size_t i = 0; i < m_cached; ++i)
      if (Text(Raw(i)) == cut) return Text(Value(i));
    char16_t* value = m_cached < kStationCacheSize ? Value(m_cached) : Line();
    std::fill(value, value + kScratchChars, u'\0');
    if (m_cached < kStationCacheSize) {
      std::fill(Raw(m_cached), Raw(m_cached) + kScratchChars, u'\0');
      std::copy(cut.begin(), cut.end(), Raw(m_cached));
    }
    // The engine wants a terminated text; the raw copy (or the line buffer) serves.
    const std::u16string expression(cut);
    CVExecuteString(expression.c_str(), value, kEvaluatedChars, 1);
    if (m_cached < kStationCacheSize) ++m_cached;
    return Text(value);
  }

 private:
  static std::u16string_view Text(const char16_t* buffer) {
    return std::u16string_view(buffer, std::find(buffer, buffer + kEvaluatedChars, u'\0') - buffer);
  }
  char16_t* Line() { return m_buffer; }
  char16_t* Raw(std::size_t i) { return m_buffer + (1 + 2 * i) * kScratchChars; }
  char16_t* Value(std::size_t i) { return m_buffer + (2 + 2 * i) * kScratchChars; }

  CSizeClassAllocator& m_allocator;
  char16_t* m_buffer;
  std::size_t m_cached = 0;
};

// A read-mode-2 line is read always when its tag is used anywhere, else only while shown.
std::int32_t ResolveWhenUsed(const CDriverSheetLine& line) {
  char16_t name[kTagNameChars + 1] = {};
  DBGetVarName(line.tag, name, kTagNameChars);
  return DBIsTagUsed(name) == 1 ? kReadAlways : kReadOnScreen;
}

}  // namespace

void CDriverTask::CompileReadBlocks(bool withLineIndex) {
  const bool zxQp = m_name == kZxQpDriver;
  if (m_mainSheet.loaded == 0 || m_mainSheet.lines.empty() || m_hosts.empty()) return;
  CDrvDLL& driver = *m_hosts.front();
  if (!driver.EntryPoints().QDrvGetHeaderAddress && !driver.EntryPoints().QDrvGetHeaderAddressA && !zxQp) return;
  StationScratch scratch(m_allocator);
  if (!scratch.Valid()) return;
  // Block numbers are array positions: the read blocks need the index at position 0.
  const bool hasIndex = !m_readBlocks.empty() && m_readBlocks.front().readBlock == 0;
  if (!hasIndex) withLineIndex = true;
  if (withLineIndex && !m_readBlocks.empty()) DestroyReadBlocks(false);
  std::vector<std::int32_t> order = m_mainSheetOrder;
  if (order.size() != m_mainSheet.lines.size()) {
    order.resize(m_mainSheet.lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  }
  if (m_mainSheet.onScreen.size() < m_mainSheet.lines.size()) m_mainSheet.onScreen.resize(m_mainSheet.lines.size(), 0);
  std::u16string header;
  std::u16string itemAddress;

  if (withLineIndex) {
    CDriverReadBlock& index = m_readBlocks.emplace_back();
    index.readBlock = 0;
    index.itemStations.resize(order.size());
    index.itemHeaders.resize(order.size());
    index.itemAddresses.resize(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      CDriverSheetLine& line = m_mainSheet.lines[static_cast<std::size_t>(order[k])];
      const std::u16string_view station = scratch.Evaluate(line.station.view());
      header.clear();
      itemAddress.clear();
      if (!line.address.view().empty())
        driver.DrvGetHeaderAddress(station, line.address.view(), station, line.address.view(), header, itemAddress);
      index.lines.push_back(&line);
      index.itemStations[k] = station;
      index.itemHeaders[k] = header;
      index.itemAddresses[k] = itemAddress.empty() ? line.address.view() : std::u16string_view(itemAddress);
    }
    ArmBlockEvents(0, index);
  }

  const std::size_t firstNew = m_readBlocks.size();
  CDriverReadBlock* block = nullptr;
  const CDriverSheetLine* first = nullptr;
  std::u16string blockStation;
  for (const std::int32_t position : order) {
    const auto k = static_cast<std::size_t>(position);
    CDriverSheetLine& line = m_mainSheet.lines[k];
    m_mainSheet.onScreen[k] = 0;
    if (line.readMode == kReadWhenUsed) line.readMode = ResolveWhenUsed(line);
    if (line.access == kAccessWrite || line.readMode == kReadNever || line.address.view().empty() ||
        (line.readMode == kReadOnScreen && CVIsVarOnScreen(line.tag) == 0))
      continue;
    if (line.readMode == kReadOnScreen) m_mainSheet.onScreen[k] = 1;
    const std::u16string station(scratch.Evaluate(line.station.view()));
    if (first == nullptr) {
      first = &line;
      blockStation = station;
    }
    bool joins = driver.DrvGetHeaderAddress(blockStation, first->address.view(), station, line.address.view(), header,
                                            itemAddress);
    joins = joins || (zxQp && blockStation == station);
    const std::size_t limit = zxQp ? kZxQpBlockLines : kBlockLines;
    if (block == nullptr || !joins || block->lines.size() >= limit) {
      // The driver's answer to a pairing it refused says nothing of this line's own request.
      if (!joins && block != nullptr) {
        header.clear();
        itemAddress.clear();
        driver.DrvGetHeaderAddress(station, line.address.view(), station, line.address.view(), header, itemAddress);
      }
      block = &m_readBlocks.emplace_back();
      block->readBlock = 1;
      block->trigger = m_mainAlwaysTrigger;
      block->station = station;
      block->header = header;
      first = &line;
      blockStation = station;
    }
    block->lines.push_back(&line);
    block->itemAddresses.emplace_back(itemAddress.empty() ? line.address.view() : std::u16string_view(itemAddress));
    if (line.readMode == kReadOnScreen && block->trigger.tag != m_mainScreenTrigger.tag)
      block->trigger = m_mainScreenTrigger;
  }

  for (std::size_t b = firstNew; b < m_readBlocks.size(); ++b) {
    CDriverReadBlock& read = m_readBlocks[b];
    read.number = static_cast<std::int32_t>(b);
    ArmBlockEvents(read.number, read);
    DumpReadBlock(m_settings.dumpDriverSheets, m_name, read.number, read);
  }
}

bool CDriverTask::RunBounded(CDrvDLL& host, const CDrvWorkItem& item, std::uint32_t waitMs) {
  if (std::find(m_givenUp.begin(), m_givenUp.end(), &host) != m_givenUp.end() || !host.Acquire(waitMs)) return false;
  if (!host.StartWork(item)) {
    host.ClearBusy();
    return false;
  }
  if (host.WaitForFinishWork(static_cast<std::int32_t>(waitMs)) == 0) return true;
  if (host.StopRequested()) m_givenUp.push_back(&host);  // ending: nothing more is waited for there
  return false;
}

void CDriverTask::DestroyReadBlocks(bool keepIndex) {
  const std::size_t kept = keepIndex && !m_readBlocks.empty() && m_readBlocks.front().readBlock == 0 ? 1 : 0;
  while (m_readBlocks.size() > kept) {
    CDriverReadBlock& block = m_readBlocks.back();
    const auto number = static_cast<std::int32_t>(m_readBlocks.size() - 1);
    for (CDrvDLL* host : block.hosts)
      if (!RunBounded(*host, CDrvRemoveGroupWork(kFirstVirtualGroup - 1 + number), kHostStopWaitMs))
        CVTrace(FormatWide(u"Driver %s: group %d not removed from a busy driver", m_name,
                           kFirstVirtualGroup - 1 + number));
    DisarmBlockEvents(number, block);
    m_readBlocks.pop_back();
  }
  if (m_taskId < 0) return;
  // What waits in the queue may name blocks or index lines that are gone; the worksheets'
  // writes waiting there are still good.
  if (keepIndex) {
    CVCleanMessage(m_taskId, UM_DRV_READ_BLOCK);
    return;
  }
  CVCleanMessagesWhere(m_taskId, [](const TaskMessage& message) {
    return message.messageId == UM_DRV_READ_BLOCK || message.messageId == UM_DRV_WRITE_MAIN_ITEM ||
           (message.messageId == UM_DRV_WRITE_STATE && static_cast<std::int16_t>(message.wParam) < 0);
  });
}

}  // namespace zorvik
