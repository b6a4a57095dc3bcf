/*
 * Provides global memory blocks, clipboard format numbers and a data object part that serves
 * advise sinks. Blocks live in one process-wide table keyed by address, and a handle is looked up
 * there before it is used, so an unknown one is reported without being read. Format names map to
 * numbers in a second process-wide table. The data object part has a fixed slot per format:
 * DAdvise fills it, DUnadvise empties it, and Send passes a block to the sink found there. Each of
 * the three has its own lock.
 */
#include "platform/com/data_object.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// Both maps use the block's address as key and must change together under the lock; blocks owns
// the memory, sizes keeps the size asked for.
struct GlobalTable {
  std::mutex lock;
  std::unordered_map<void*, std::unique_ptr<std::byte[]>> blocks;
  std::unordered_map<void*, std::size_t> sizes;
};

GlobalTable& Globals() {
  static GlobalTable table;
  return table;
}

// The size of a live block; nullopt (logged) for anything else.
std::optional<std::size_t> LiveSize(HGLOBAL block, const char16_t* function) {
  GlobalTable& table = Globals();
  {
    std::lock_guard guard(table.lock);
    const auto found = table.sizes.find(block);
    if (found != table.sizes.end()) return found->second;
  }
  // Logged after the table lock is dropped. A null handle gives the same empty result but no log
  // line.
  if (block != nullptr) LogLine(LogLevel::Error, FormatWide(u"%s: not a global memory block", function));
  return std::nullopt;
}

struct ClipboardFormats {
  std::mutex lock;
  std::map<std::u16string, std::uint32_t> numbers;  // by upper-case name
};

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t /*flags*/, std::size_t bytes) {
  // Always zeroed and fixed: a handle is the block's address, locking changes nothing.
  auto block = std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(bytes, 1));
  // At least one byte is allocated, so a request for 0 bytes still gets an address of its own,
  // while the table records size 0.
  std::memset(block.get(), 0, std::max<std::size_t>(bytes, 1));
  void* handle = block.get();
  GlobalTable& table = Globals();
  std::lock_guard guard(table.lock);
  table.blocks.emplace(handle, std::move(block));
  table.sizes.emplace(handle, bytes);
  return handle;
}

void* GlobalLock(HGLOBAL block) { return LiveSize(block, u"GlobalLock") ? block : nullptr; }

int GlobalUnlock(HGLOBAL block) {
  // Called only for its log line on an unknown handle; the result is the same either way.
  LiveSize(block, u"GlobalUnlock");
  return 0;  // fixed blocks hold no lock count
}

// 0 can mean an unknown handle or a live block allocated with 0 bytes; only a non-null unknown
// handle is logged.
std::size_t GlobalSize(HGLOBAL block) { return LiveSize(block, u"GlobalSize").value_or(0); }

HGLOBAL GlobalFree(HGLOBAL block) {
  // Declared outside the locked scope so that the memory is released after the lock, once both
  // table entries are gone.
  std::unique_ptr<std::byte[]> freed;
  {
    GlobalTable& table = Globals();
    std::lock_guard guard(table.lock);
    const auto found = table.blocks.find(block);
    if (found != table.blocks.end()) {
      freed = std::move(found->second);
      table.blocks.erase(found);
      table.sizes.erase(block);
      return nullptr;
    }
  }
  if (block != nullptr) LogLine(LogLevel::Error, u"GlobalFree: not a global memory block");
  return block;
}

std::size_t GlobalLiveBlocks() {
  GlobalTable& table = Globals();
  std::lock_guard guard(table.lock);
  return table.blocks.size();
}

std::uint32_t RegisterClipboardFormat(const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') return 0;
  static ClipboardFormats formats;
  std::lock_guard guard(formats.lock);
  // The candidate number comes from the map's size before insertion: the first name gets 0xC000,
  // the second 0xC001. A known name keeps its entry and the candidate is dropped. Entries are
  // never removed, so the size always gives the next unused number.
  const auto [entry, added] =
      formats.numbers.emplace(ToUpperWide(name), static_cast<std::uint32_t>(0xC000 + formats.numbers.size()));
  return entry->second;
}

AdviseDataObject::AdviseDataObject(ComObject* owner, std::vector<std::uint32_t> formats)
    : ComPart<IDataObject>(owner) {
  // The slots are fixed from here on; later only their sink pointers change.
  for (const std::uint32_t format : formats) m_slots.push_back({format});
}

AdviseDataObject::~AdviseDataObject() {
  for (const Slot& slot : m_slots) {
    if (slot.sink != nullptr) slot.sink->Release();
  }
}

HRESULT AdviseDataObject::DAdvise(FORMATETC* format, std::uint32_t /*flags*/, IAdviseSink* sink,
                                  std::uint32_t* connection) {
  if (format == nullptr || sink == nullptr || connection == nullptr) return kEPointer;
  std::lock_guard guard(m_lock);
  const auto slot = std::find_if(m_slots.begin(), m_slots.end(),
                                 [&](const Slot& s) { return s.format == format->cfFormat; });
  // The checks run in this order, so an unknown format with a wrong medium answers DV_E_FORMATETC,
  // and an occupied slot is reported only when both are right.
  if (slot == m_slots.end()) return kDvEFormatEtc;
  if (format->tymed != TYMED_HGLOBAL) return kDvETymed;
  if (slot->sink != nullptr) return kConnectEAdviseLimit;
  IAdviseSink* asked = nullptr;
  const HRESULT result = sink->QueryInterface(InterfaceId<IAdviseSink>::value, reinterpret_cast<void**>(&asked));
  if (Failed(result)) return result;
  // The slot takes over the reference QueryInterface gave; DUnadvise or the destructor releases
  // it.
  slot->sink = asked;
  *connection = slot->format;
  return kSOk;
}

HRESULT AdviseDataObject::DUnadvise(std::uint32_t connection) {
  IAdviseSink* sink = nullptr;
  {
    std::lock_guard guard(m_lock);
    // An empty slot does not match, so a second DUnadvise of the same number answers
    // OLE_E_NOCONNECTION.
    const auto slot = std::find_if(m_slots.begin(), m_slots.end(),
                                   [&](const Slot& s) { return s.format == connection && s.sink != nullptr; });
    if (slot == m_slots.end()) return kOleENoConnection;
    // The slot is emptied under the lock and the sink released after it, so client code run by
    // Release may call back into this object.
    sink = std::exchange(slot->sink, nullptr);
  }
  sink->Release();
  return kSOk;
}

IAdviseSink* AdviseDataObject::Sink(std::uint32_t format) const {
  std::lock_guard guard(m_lock);
  for (const Slot& slot : m_slots) {
    if (slot.format == format && slot.sink != nullptr) {
      // The reference is added before the lock is dropped; otherwise DUnadvise could release the
      // sink before the caller uses it.
      slot.sink->AddRef();
      return slot.sink;
    }
  }
  return nullptr;
}

// The answer may be out of date once the lock is dropped; Send looks the sink up again for itself.
bool AdviseDataObject::HasSink(std::uint32_t format) const {
  std::lock_guard guard(m_lock);
  return std::any_of(m_slots.begin(), m_slots.end(),
                     [&](const Slot& slot) { return slot.format == format && slot.sink != nullptr; });
}

bool AdviseDataObject::Send(std::uint32_t format, HGLOBAL block) const {
  IAdviseSink* sink = Sink(format);
  if (sink == nullptr) return false;
  FORMATETC formatEtc{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{TYMED_HGLOBAL, block, nullptr};
  // Called without the lock but with a reference held, so the sink may call DUnadvise from inside.
  // The method returns nothing, so true from Send means only that a sink was called.
  sink->OnDataChange(&formatEtc, &medium);
  sink->Release();
  return true;
}

// The proxies of the interfaces of data_object.h.
ZORVIK_COM_PROXY(IAdviseSink, ZORVIK_IADVISESINK_METHODS)
ZORVIK_COM_PROXY(IDataObject, ZORVIK_IDATAOBJECT_METHODS)

}  // namespace zorvik
