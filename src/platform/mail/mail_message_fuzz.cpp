// Recipients and subjects come from tag values: any text must give addresses without line
// breaks and a message whose headers it cannot add to.
#include <string>

#include "platform/mail/mail_transfer.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  for (const std::string& address : zorvik::MailAddresses(text))
    if (address.empty() || address.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  zorvik::OutgoingMail mail{text, text, text, text, text};
  const std::string message = zorvik::ComposeMailMessage(text, mail, 0);
  // The headers end at the first empty line; each header line starts a known header or folds.
  const std::string headers = message.substr(0, message.find("\r\n\r\n") + 2);
  for (std::size_t start = 0; start < headers.size();) {
    const std::size_t end = headers.find("\r\n", start);
    const std::string line = headers.substr(start, end - start);
    const bool known = line.rfind("Date: ", 0) == 0 || line.rfind("From: ", 0) == 0 || line.rfind("To: ", 0) == 0 ||
                       line.rfind("Cc: ", 0) == 0 || line.rfind("Subject: ", 0) == 0 || line.rfind("MIME-", 0) == 0 ||
                       line.rfind("Content-", 0) == 0 || line.rfind(" =?UTF-8?B?", 0) == 0;
    if (!known) __builtin_trap();
    start = end + 2;
  }
  return 0;
}
