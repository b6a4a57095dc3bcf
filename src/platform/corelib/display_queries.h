// The read side of the display settings (regional_settings.h) as the TCP server hands them to
// its clients: display units, the decimal-points and event-scripts tables, the date order and
// the translation, and dates in and out of the date order.
//
// Contract:
// - The "text out, size" forms copy at most size - 1 characters and a terminator.
// - A query that finds nothing answers 0 and leaves a neutral result: a display unit reset to
//   the empty unit with scale 1.0 and second value 0.0, empty texts, zero numbers.
// - Before anything set it, the date order is "MDY" with the separator "/".
// - Thread-safe.
#pragma once

#include <string_view>

#include "platform/corelib/regional_settings.h"

namespace zorvik {

inline constexpr std::u16string_view kDefaultDateOrder = u"MDY";
inline constexpr std::u16string_view kDefaultDateSeparator = u"/";

// The empty unit, scale 1.0, second value 0.0.
DisplayUnitInfo ResetDisplayUnitInfo();

int CVGetVarDisplayUnitInfo(const TagAddressKey& key, DisplayUnitInfo& info);
int CVGetSizeOfDisplayUnitTable();
// The named entry `index` (0-based, in the order of the names).
int CVGetInfoOfDisplayInfoTable(int index, char16_t* name, int size, DisplayUnitInfo& info);

int CVGetSizeOfDecimalPointsTable();
int CVGetInfoOfDecimalPointsTable(int index, double& value, int& decimals);

// Entry `index`: its number (the enable switch), the start and the end procedure texts.
int CVGetSizeOfEventScriptsTable();
int CVGetInfoOfEventScriptsTable(int index, int& number, char16_t* first, int firstSize, char16_t* second,
                                 int secondSize);

int CVGetOrderDateAndSeparator(char16_t* order, int orderSize, char16_t* separator, int separatorSize);
// The translation file and language texts and the two numbers of CVReadLegacyTranslationFile.
int CVGetTranslationInfo(char16_t* first, int firstSize, char16_t* second, int secondSize, int& firstNumber,
                         int& secondNumber);

// A date written in the current date order: three numbers in the order's sequence, separated
// by any non-digit characters. Nonzero for a real calendar date (years 1601 to 30827; a
// two-digit year is taken as 20yy).
int CVGetDateInFormat(std::u16string_view text, int& day, int& month, int& year);
// The date in the current order and separator ("12/31/2026" for MDY and "/"): day and month
// with two digits, the year with four; a part given as 0 is left out with its separator
// ("12/2026"). 0 when the buffer cannot hold it whole or the parts make no date.
int CVGetDateFormated(int day, int month, int year, char16_t* text, int size);
// The same in the order and separator given, so that a caller who needs a fixed form changes
// nothing that other threads read. An order that is not a sequence of D, M and Y fails with a
// log line.
int CVGetDateFormatedInOrder(std::u16string_view order, std::u16string_view separator, int day, int month,
                             int year, char16_t* text, int size);

}  // namespace zorvik
