// The process-wide storage and lock that the application object lends to every task: the
// size-class allocator, the pools of strings and of worksheet cell values, and the task lock
// under which the UI thread reads the start flags of the task threads.
#pragma once

#include <string>

#include "core/sheet_cell.h"
#include "platform/win/critical_section.h"
#include "util/object_pool.h"
#include "util/size_class_allocator.h"

namespace zorvik {

CSizeClassAllocator& ApplicationAllocator();
CObjectPool<std::u16string>& ApplicationStringPool();
CObjectPool<CSheetCellValue>& ApplicationCellValuePool();
CriticalSection& ApplicationTaskLock();

}  // namespace zorvik
