// The driver task's worksheets: their names and numbers, loading them, and the main sheet.
#include <exception>
#include <string>

#include "drivers/driver_main_sheet.h"
#include "drivers/driver_sheet_files.h"
#include "drivers/driver_task.h"
#include "drivers/driver_virtual_lines.h"
#include "drivers/drv_compare_address.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

void CDriverTask::GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                                   int sheetNumber) {
  path = DriverSheetFileName(prefix, extension, sheetNumber);
}

// Also fills m_sheetPresent, which LoadSheets indexes by sheet number; LoadSheets takes the result
// as the highest number, gaps included.
int CDriverTask::GetSheetCount() { return ScanDriverSheets(SheetPrefix(), SheetExtension(), m_sheetPresent); }

// Replaces any sheets loaded before. Returns false when there are none or as soon as one fails to
// load; the tables keep their new size in that case.
bool CDriverTask::LoadSheets() {
  if (!m_headerTables.empty()) FreeSheets();
  const int count = GetSheetCount();
  if (count == 0) return false;
  const auto sheets = static_cast<std::size_t>(count);
  m_headerTables.resize(sheets);
  m_bodyTables.resize(sheets);
  m_rowCounts.assign(sheets, 0);
  m_sheetCount = count;
  SheetSearchHandle search;
  for (int number = 1; number <= count; ++number) {
    // Sheet numbers start at 1 but table rows at 0, so sheet 3 uses row 2.
    if (m_sheetPresent[static_cast<std::size_t>(number)] == 0) {
      // A gap in the numbers: an empty sheet, no file to look for.
      for (int field = 0; field < kDriverHeaderFields; ++field) SetHeaderCell(number - 1, field, u"");
      continue;
    }
    // A copy, so that LoadSheet cannot disturb the loop counter.
    int sheetNumber = number;
    if (!LoadSheet(sheetNumber, search)) return false;
  }
  return true;
}

// Compares station and address by the first host's rules. Without a host all lines count as equal.
int CDriverTask::CompareLines(const CDriverSheetLine& a, const CDriverSheetLine& b) {
  if (m_hosts.empty()) return 0;
  return DrvCompareAddress(*m_hosts.front(), a.station.view(), a.address.view(), b.station.view(), b.address.view());
}

// Reads the file, fills the virtual lines in behind its lines, then works out the order. A failure
// leaves an empty sheet and is logged, not passed on.
void CDriverTask::ReadMainSheet() {
  m_virtualLines = BuildVirtualLines(m_name);
  const std::size_t virtualLines = m_virtualLines.size();
  m_mainSheet.loaded = 0;
  void* workBuffer = m_allocator.Alloc(kMainSheetWorkBufferSize);
  try {
    ReadMainSheetFile(m_name, MainSheetPath(m_name), m_mainSheet, virtualLines, workBuffer);
    // The virtual lines take the last places: with 40 lines, 3 of them virtual, they fill 37 to
    // 39.
    std::size_t line = m_mainSheet.lines.size() - virtualLines;
    for (const auto& [tagName, url] : m_virtualLines) {
      FillLineFromUrl(m_mainSheet.lines[line++], tagName, url);
      // The driver alone knows how its addresses group into blocks.
      m_settings.unsortedQxm = true;
    }
    m_mainSheet.loaded = 1;
    m_mainSheetOrder = OrderMainSheet(m_mainSheet, m_settings.unsortedQxm,
                                      [this](const CDriverSheetLine& a, const CDriverSheetLine& b) {
                                        return CompareLines(a, b);
                                      });
  } catch (...) {
    std::string reason = "unknown error";
    try {
      // Thrown again only to reach the exception's text; other types keep the default reason.
      throw;
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
    }
    LogLine(LogLevel::Error, FormatWide(u"Task %s: the main sheet cannot be read (%hs); the task goes on without it",
                                        m_name, reason));
    ClearMainSheet();
    m_mainSheet.loaded = 0;
    // The order describes lines that have just been cleared, so it must go with them.
    m_mainSheetOrder.clear();
  }
  // Reached on success and on failure alike, because the handler above swallows every exception.
  m_allocator.Free(workBuffer);
}

void CDriverTask::ClearMainSheet() { m_mainSheet.Clear(); }

}  // namespace zorvik
