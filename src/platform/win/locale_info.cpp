/*
 * Gives the decimal separator and short date form, from the override when one is set and otherwise
 * from the locale the environment names. GetLocaleInfo ignores its locale argument, asks one of
 * the two getters and copies the text out. Locale items are cached per category together with the
 * variables that chose them, so a changed variable leads to a reload. The override and the cache
 * have separate locks, which are not held together.
 */
#include "platform/win/locale_info.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/wide_text.h"

namespace zorvik {

namespace {
struct Override {
  std::mutex lock;
  std::u16string decimalSeparator;
  std::u16string shortDate;
};

Override& TheOverride() {
  static Override value;
  return value;
}

// The process's locale as the environment sets it.
std::string LoadLocaleItem(nl_item item, int category) {
  locale_t locale = newlocale(category == LC_NUMERIC ? LC_NUMERIC_MASK : LC_TIME_MASK, "", nullptr);
  // newlocale fails when the environment names a locale that is not installed; "C" then gives "."
  // and "%m/%d/%y".
  if (locale == nullptr) locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (locale == nullptr) return {};
  // Copied before freelocale, because the text belongs to the locale object.
  std::string text = nl_langinfo_l(item, locale);
  freelocale(locale);
  return text;
}

// Loading a locale maps its files (tens of microseconds): the answer is kept while the
// environment that chose it stays the same.
std::string LocaleItem(nl_item item, int category) {
  struct Cached {
    std::string environment;
    std::string text;
    bool valid = false;
  };
  static std::mutex lock;
  static Cached numeric;
  static Cached time;
  // The key holds the item and the three variables, each ended by a newline so that a value moved
  // from one variable to another gives a different key. Unset and empty count as the same.
  std::string environment = std::to_string(item) + '\n';
  for (const char* name : {"LC_ALL", category == LC_NUMERIC ? "LC_NUMERIC" : "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    environment.append(value != nullptr ? value : "").push_back('\n');
  }
  Cached& cached = category == LC_NUMERIC ? numeric : time;
  std::lock_guard guard(lock);
  if (!cached.valid || cached.environment != environment) {
    cached.text = LoadLocaleItem(item, category);
    cached.environment = std::move(environment);
    cached.valid = true;
  }
  return cached.text;
}

// "%d/%m/%Y" to "dd/MM/yyyy".
std::u16string DateFormFromStrftime(const std::string& format) {
  std::u16string form;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' at the very end has no letter after it and is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      form += static_cast<char16_t>(static_cast<unsigned char>(format[i]));
      continue;
    }
    switch (format[++i]) {
      case 'd': form += u"dd"; break;
      case 'e': form += u"d"; break;
      case 'm': form += u"MM"; break;
      case 'y': form += u"yy"; break;
      case 'Y': form += u"yyyy"; break;
      default: break;
    }
  }
  // A format without a day falls back to the default: "%D" or "%F" is dropped by the switch and
  // leaves an empty form. "%m/%d/%y" becomes "MM/dd/yy".
  return form.find(u'd') == std::u16string::npos ? u"MM/dd/yyyy" : form;
}
}  // namespace

void SetUserLocaleOverride(std::u16string decimalSeparator, std::u16string shortDate) {
  Override& value = TheOverride();
  std::lock_guard guard(value.lock);
  value.decimalSeparator = std::move(decimalSeparator);
  value.shortDate = std::move(shortDate);
}

std::u16string UserDecimalSeparator() {
  {
    Override& value = TheOverride();
    std::lock_guard guard(value.lock);
    // Empty means no override. The lock is released before the locale is asked.
    if (!value.decimalSeparator.empty()) return value.decimalSeparator;
  }
  const std::string radix = LocaleItem(RADIXCHAR, LC_NUMERIC);
  return radix.empty() ? u"." : Utf8ToUtf16(radix);
}

std::u16string UserShortDateForm() {
  {
    Override& value = TheOverride();
    std::lock_guard guard(value.lock);
    if (!value.shortDate.empty()) return value.shortDate;
  }
  return DateFormFromStrftime(LocaleItem(D_FMT, LC_TIME));
}

int GetLocaleInfo(std::uint32_t /*locale*/, std::uint32_t kind, char16_t* text, int capacity) {
  std::u16string value;
  switch (kind) {
    case kLocaleSDecimal: value = UserDecimalSeparator(); break;
    case kLocaleSShortDate: value = UserShortDateForm(); break;
    default: return 0;
  }
  const int needed = static_cast<int>(value.size()) + 1;
  // Tested before `text`, so a size query may pass null. "." needs 2 and "dd/MM/yyyy" needs 11,
  // terminator included.
  if (capacity == 0) return needed;
  if (text == nullptr || capacity < needed) return 0;
  std::copy(value.begin(), value.end(), text);
  text[value.size()] = u'\0';
  return needed;
}

}  // namespace zorvik
