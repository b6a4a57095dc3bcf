/*
 * Fills a table of function pointers from a driver library through the caller's name lookup, and
 * turns a bound address back into its name. Binding clears the table, then walks a fixed order in
 * which a required family is checked right after its lookups, so the first gap decides the
 * returned message. Optional calls either stay null or get a function from drv_defaults. NameOf
 * reads whatever the last binding left, even one that ended early.
 */
#include "drivers/legacy/legacy_entry_points.h"

#include <type_traits>
#include <utility>

#include "drivers/drv_entry_points.h"

namespace zorvik {
namespace {

// A name the lookup does not know gives null, and the cast keeps it null. Nothing checks the
// signature, so the type must fit the export of that name.
template <typename Function>
Function* Find(const EntryLookup& lookup, std::string_view name) {
  return reinterpret_cast<Function*>(lookup(name));
}

// The first form when the library has it, else the second; the second is not asked for then.
template <typename First, typename Second>
void FindPair(const EntryLookup& lookup, std::string_view firstName, First*& first, std::string_view secondName,
              Second*& second) {
  // When the first form is found the second is left as it was, so the caller must have cleared it
  // beforehand.
  first = Find<First>(lookup, firstName);
  if (first == nullptr) second = Find<Second>(lookup, secondName);
}

}  // namespace

std::uint32_t BindLegacyEntryPoints(const EntryLookup& lookup, LegacyEntryPoints& e) {
  // Clearing first drops pointers from an earlier binding and gives FindPair its null second
  // forms. After a nonzero return the entries bound so far stay set and the later ones are null.
  e = LegacyEntryPoints{};
// One token gives the member, its function type and the exported name, so renaming a member
// changes the name asked of the library.
#define ZORVIK_FIND(name) e.name = Find<std::remove_pointer_t<decltype(e.name)>>(lookup, #name)
#define ZORVIK_FIND_PAIR(first, second) FindPair(lookup, #first, e.first, #second, e.second)
  ZORVIK_FIND(QDrvLoadCommunicationParameters);
  ZORVIK_FIND_PAIR(QDrvPortOpen, QDrvOpen);
  if (!e.QDrvPortOpen && !e.QDrvOpen) return 161;
  ZORVIK_FIND(QDrvSetGroupHeaders);
  ZORVIK_FIND(QDrvClose);
  if (!e.QDrvClose) return 162;
  // QDrvReadGroupStartEx2 is looked up further down and does not count here.
  ZORVIK_FIND_PAIR(QDrvReadGroupStart, QDrvReadGroupStartEx);
  if (!e.QDrvReadGroupStart && !e.QDrvReadGroupStartEx) return 163;
  ZORVIK_FIND_PAIR(QDrvReadGroupFinish, QDrvReadGroupFinishExt);
  if (!e.QDrvReadGroupFinish && !e.QDrvReadGroupFinishExt) return 164;
  ZORVIK_FIND(QDrvWriteGroupStart);
  // Three forms are tried in turn and the first hit ends the search, so at most one of them is
  // set.
  if (!e.QDrvWriteGroupStart) ZORVIK_FIND_PAIR(QDrvWriteGroupStartExt, QDrvWriteGroupStartExt2);
  // Group writes are optional, but a start without its finish is refused. The check comes before
  // the item writes, so a library with a group start and neither finish answers 167, not 166.
  if (e.HasWriteGroupStart()) {
    ZORVIK_FIND(QDrvWriteGroupFinish);
    if (!e.QDrvWriteGroupFinish) return 167;
  }
  ZORVIK_FIND_PAIR(QDrvWriteItemStart, QDrvWriteItemStartExt);
  if (!e.QDrvWriteItemStart && !e.QDrvWriteItemStartExt) return 165;
  ZORVIK_FIND(QDrvWriteItemFinish);
  if (!e.QDrvWriteItemFinish) return 166;
  ZORVIK_FIND(QDrvGetHeaderAddress);
  ZORVIK_FIND(QDrvAddGroup);
  ZORVIK_FIND(QDrvRemoveGroup);
  ZORVIK_FIND(QDrvRemoveAllGroups);
  ZORVIK_FIND(QDrvReadGroupStartEx2);
  ZORVIK_FIND(QDrvGetType);
  if (!e.QDrvGetType) e.QDrvGetType = &drv_defaults::GetType;
  ZORVIK_FIND(QDrvOnIdle);
  if (!e.QDrvOnIdle) e.QDrvOnIdle = &drv_defaults::OnIdle;
  ZORVIK_FIND(QDrvExecuteMessage);
  if (!e.QDrvExecuteMessage) e.QDrvExecuteMessage = &drv_defaults::ExecuteMessage;
  ZORVIK_FIND_PAIR(QDrvProcessUnsolicitedReadMessage, QDrvProcessUnsolicitedReadMessageExt);
  if (!e.QDrvProcessUnsolicitedReadMessage && !e.QDrvProcessUnsolicitedReadMessageExt)
    e.QDrvProcessUnsolicitedReadMessageExt = &drv_defaults::UnsolicitedRead;
  ZORVIK_FIND_PAIR(QDrvProcessUnsolicitedWriteMessage, QDrvProcessUnsolicitedWriteMessageExt);
  if (!e.QDrvProcessUnsolicitedWriteMessage && !e.QDrvProcessUnsolicitedWriteMessageExt)
    e.QDrvProcessUnsolicitedWriteMessageExt = &drv_defaults::UnsolicitedWrite;
  ZORVIK_FIND(QDrvCompareAddress);
#undef ZORVIK_FIND_PAIR
#undef ZORVIK_FIND
  return 0;
}

const char* LegacyEntryPoints::NameOf(const void* entry) const {
  // Unbound members sit in the table below as null, so a null entry would otherwise match the
  // first of them.
  if (entry == nullptr) return nullptr;
  // Built from the current members at each call. An entry point added to the struct needs its row
  // here, or NameOf answers null for it.
  const std::pair<const void*, const char*> names[] = {
      {reinterpret_cast<const void*>(QDrvLoadCommunicationParameters), "QDrvLoadCommunicationParameters"},
      {reinterpret_cast<const void*>(QDrvPortOpen), "QDrvPortOpen"},
      {reinterpret_cast<const void*>(QDrvOpen), "QDrvOpen"},
      {reinterpret_cast<const void*>(QDrvSetGroupHeaders), "QDrvSetGroupHeaders"},
      {reinterpret_cast<const void*>(QDrvClose), "QDrvClose"},
      {reinterpret_cast<const void*>(QDrvReadGroupStart), "QDrvReadGroupStart"},
      {reinterpret_cast<const void*>(QDrvReadGroupStartEx), "QDrvReadGroupStartEx"},
      {reinterpret_cast<const void*>(QDrvReadGroupFinish), "QDrvReadGroupFinish"},
      {reinterpret_cast<const void*>(QDrvReadGroupFinishExt), "QDrvReadGroupFinishExt"},
      {reinterpret_cast<const void*>(QDrvWriteGroupStart), "QDrvWriteGroupStart"},
      {reinterpret_cast<const void*>(QDrvWriteGroupStartExt), "QDrvWriteGroupStartExt"},
      {reinterpret_cast<const void*>(QDrvWriteGroupStartExt2), "QDrvWriteGroupStartExt2"},
      {reinterpret_cast<const void*>(QDrvWriteGroupFinish), "QDrvWriteGroupFinish"},
      {reinterpret_cast<const void*>(QDrvWriteItemStart), "QDrvWriteItemStart"},
      {reinterpret_cast<const void*>(QDrvWriteItemStartExt), "QDrvWriteItemStartExt"},
      {reinterpret_cast<const void*>(QDrvWriteItemFinish), "QDrvWriteItemFinish"},
      {reinterpret_cast<const void*>(QDrvGetHeaderAddress), "QDrvGetHeaderAddress"},
      {reinterpret_cast<const void*>(QDrvAddGroup), "QDrvAddGroup"},
      {reinterpret_cast<const void*>(QDrvRemoveGroup), "QDrvRemoveGroup"},
      {reinterpret_cast<const void*>(QDrvRemoveAllGroups), "QDrvRemoveAllGroups"},
      {reinterpret_cast<const void*>(QDrvReadGroupStartEx2), "QDrvReadGroupStartEx2"},
      {reinterpret_cast<const void*>(QDrvGetType), "QDrvGetType"},
      {reinterpret_cast<const void*>(QDrvOnIdle), "QDrvOnIdle"},
      {reinterpret_cast<const void*>(QDrvExecuteMessage), "QDrvExecuteMessage"},
      {reinterpret_cast<const void*>(QDrvProcessUnsolicitedReadMessage), "QDrvProcessUnsolicitedReadMessage"},
      {reinterpret_cast<const void*>(QDrvProcessUnsolicitedReadMessageExt), "QDrvProcessUnsolicitedReadMessageExt"},
      {reinterpret_cast<const void*>(QDrvProcessUnsolicitedWriteMessage), "QDrvProcessUnsolicitedWriteMessage"},
      {reinterpret_cast<const void*>(QDrvProcessUnsolicitedWriteMessageExt), "QDrvProcessUnsolicitedWriteMessageExt"},
      {reinterpret_cast<const void*>(QDrvCompareAddress), "QDrvCompareAddress"},
  };
  for (const auto& [bound, name] : names)
    if (bound == entry) return name;
  return nullptr;
}

}  // namespace zorvik
