// A test driver library that exports either the wide forms (FD_WIDE) or only the "A" forms
// of the entry points the wrappers pick between, and journals what it receives.
// Addresses: "NOTYET:<n>" makes the read finish answer "not yet" n times; "NOTYPE" has no
// type; "THROW" makes the read start throw; "STARTFAIL:<n>" makes it answer n; "FAILONCE"
// makes the first start after the journal is cleared answer 7.
#include <cstring>
#include <stdexcept>
#include <string>

#include "drivers/drv_interface.h"

// C linkage keeps the plain name, by which the library's user looks the function up, and the
// visibility exports it even when the build hides symbols by default.
#define FD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// These are shared by all entry points without a lock, so calls must come one at a time. They
// outlive a read: the start sets g_notYet and the finish counts it down.
std::string g_journal;
int g_notYet = 0;
int g_count = 0;
bool g_failedOnce = false;

// Cuts each unit to one byte, so only ASCII text comes through unchanged. A null text gives an
// empty string.
template <typename Char>
std::string Narrow(const Char* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// The read start of both forms. It writes *status only for an address that asks for a failure;
// otherwise the caller's value stays.
template <typename Char>
void StartRead(const Char* station, const Char* const* addresses, std::int32_t count, std::int32_t* status) {
  g_count = count;
  g_notYet = 0;
  // Only the station's length is noted: station "S1" with addresses X and Y gives "start(2,X,Y);".
  g_journal += "start(" + std::to_string(Narrow(station).size());
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string address = Narrow(addresses[i]);
    g_journal += "," + address;
    // Leaves at once, so the journal keeps the open entry "start(2,THROW" and the addresses after
    // it are not looked at.
    if (address == "THROW") throw std::runtime_error("the bus is down");
    // 7 is the length of "NOTYET:", so "NOTYET:2" sets 2. Of several such addresses the last one
    // counts.
    if (address.rfind("NOTYET:", 0) == 0) g_notYet = std::stoi(address.substr(7));
    if (address.rfind("STARTFAIL:", 0) == 0) *status = std::stoi(address.substr(10));
    if (address == "FAILONCE" && !g_failedOnce) {
      g_failedOnce = true;
      *status = 7;
    }
  }
  g_journal += ");";
}

// Leaves the entry open, for example "uread(5,1,S1,2" for parameter 5, a header of one character,
// station S1 and two values. The caller adds what it wants and then the closing bracket.
template <typename Char>
void NoteUnsolicited(const char* name, std::intptr_t parameter, const Char* header, const Char* station,
                     std::int32_t count) {
  g_journal += std::string(name) + "(" + std::to_string(parameter) + "," + std::to_string(Narrow(header).size()) + "," +
               (station ? Narrow(station) : std::string("null")) + "," + std::to_string(count);
}

}  // namespace

// Points into the live journal, so the text must be used or copied before the next call that
// changes it.
FD_EXPORT const char* FormDriverJournal() { return g_journal.c_str(); }
FD_EXPORT void FormDriverClearJournal() {
  // Clearing also arms FAILONCE again; a count of "not yet" answers still open is kept.
  g_journal.clear();
  g_failedOnce = false;
}

FD_EXPORT void QDrvClose() {}
FD_EXPORT std::int32_t QDrvWriteItemFinish(std::int32_t*) { return 1; }

#ifdef FD_WIDE
FD_EXPORT std::int32_t QDrvOpen(QDrvWindow, DrvCommParameters*, char16_t*, std::int32_t*) { return 1; }
FD_EXPORT void QDrvReadGroupStart(const char16_t* station, const char16_t*, const char16_t* const* addresses,
                                  std::int32_t count, std::int32_t* status) {
  StartRead(station, addresses, count, status);
}
FD_EXPORT std::int32_t QDrvReadGroupFinish(LegacyDrvValue* values, std::int32_t count, std::int32_t*) {
  g_journal += "finish;";
  // With NOTYET:2 two calls answer 0 and the third fills the values, and all three are journalled.
  // The count then falls below zero, which does no harm because the next start sets it anew.
  if (g_notYet-- > 0) return 0;
  for (std::int32_t i = 0; i < count; ++i) {
    values[i].type = kDrvTypeInteger;
    values[i].value.integer = 10 + i;
  }
  return 1;
}
FD_EXPORT void QDrvWriteItemStart(const char16_t*, const char16_t*, const char16_t* address, LegacyDrvValue*,
                                  std::int32_t*) {
  g_journal += "write(" + Narrow(address) + ");";
}
FD_EXPORT std::int32_t QDrvGetType(const char16_t*, const char16_t* address) {
  // Any address but NOTYPE has type 1, the ones that make a start fail included.
  return Narrow(address) == "NOTYPE" ? -1 : 1;
}
FD_EXPORT std::int32_t QDrvGetHeaderAddress(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                            char16_t* header, char16_t* item) {
  // sizeof counts the ending zero, so both texts arrive terminated. The answer is the same for any
  // pair of addresses.
  std::memcpy(header, u"H", sizeof u"H");
  std::memcpy(item, u"I", sizeof u"I");
  return 2;
}
FD_EXPORT std::int32_t QDrvProcessUnsolicitedReadMessage(std::intptr_t parameter, const char16_t* header,
                                                         const char16_t* station, const char16_t* const*,
                                                         LegacyDrvValue* values, std::int32_t count, std::int32_t*) {
  NoteUnsolicited("uread", parameter, header, station, count);
  g_journal += ");";
  // Fills 30, 31 and so on, apart from the 10, 11 of a normal read, so a test can tell which path
  // a value took.
  for (std::int32_t i = 0; i < count; ++i) {
    values[i].type = kDrvTypeInteger;
    values[i].value.integer = 30 + i;
  }
  return 1;
}
#else
FD_EXPORT std::int32_t QDrvProcessUnsolicitedWriteMessageA(std::intptr_t parameter, const char* header,
                                                           const char* station, const char* const* addresses,
                                                           LegacyDrvValue* values, std::int32_t count, std::int32_t*) {
  // After the common part each value follows as address=type:value. A real is cut to its whole
  // part, so 2.9 appears as 2; any other type is read as an integer.
  NoteUnsolicited("uwrite", parameter, header, station, count);
  for (std::int32_t i = 0; i < count; ++i)
    g_journal += std::string(",") + addresses[i] + "=" + std::to_string(values[i].type) + ":" +
                 std::to_string(values[i].type == kDrvTypeReal ? static_cast<int>(values[i].value.real)
                                                                : values[i].value.integer);
  g_journal += ");";
  return 1;
}
FD_EXPORT std::int32_t QDrvOpenA(QDrvWindow, DrvCommParameters*, char*, std::int32_t*) { return 1; }
FD_EXPORT void QDrvReadGroupStartA(const char* station, const char*, const char* const* addresses, std::int32_t count,
                                   std::int32_t* status) {
  StartRead(station, addresses, count, status);
}
// Answers "done" at once and does not look at g_notYet, so NOTYET has no effect in this build. The
// names are noted as they come, so tagNames must hold count texts; the values are 0.5, 1.5 and so
// on, with quality 8.
FD_EXPORT std::int32_t QDrvReadGroupFinishExtA(CDrvValue* values, const char* const* tagNames, std::int32_t count,
                                               std::int32_t*) {
  g_journal += "finish(";
  for (std::int32_t i = 0; i < count; ++i) {
    g_journal += std::string(i ? "," : "") + tagNames[i];
    values[i].type = kDrvTypeReal;
    values[i].value.real = 0.5 + i;
    values[i].quality = 8;
  }
  g_journal += ");";
  return 1;
}
FD_EXPORT void QDrvWriteItemStartA(const char*, const char*, const char* address, LegacyDrvValue*, std::int32_t*) {
  g_journal += "write(" + std::string(address) + ");";
}
FD_EXPORT std::int32_t QDrvGetHeaderAddressA(const char* stationA, const char*, const char*, const char*, char* header,
                                             char* item) {
  g_journal += "header(" + std::to_string(std::strlen(stationA)) + ");";
  // Fills 1025 bytes and writes no ending zero, so the header buffer must have that room and the
  // caller must see to the end of the text.
  std::memset(header, 'h', 1025);
  std::strcpy(item, "item");
  return 2;
}
#endif
