#include "platform/mail/mail_library.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/corelib/mail_accounts.h"
#include "platform/mail/mail_transfer.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// Recipients that the server put off (4xx) get the message again, at most this often, after
// a pause that doubles from the first one.
constexpr int kTemporaryRetries = 3;
constexpr std::chrono::milliseconds kFirstRetryPause{500};

struct MailJob {
  std::mutex lock;
  int status = kMailStillSending;  // guarded by lock
  std::u16string error;            // guarded by lock
  std::thread thread;              // touched only under the registry's lock

  void Finish(int finalStatus, const std::string& reason) {
    std::lock_guard guard(lock);
    status = finalStatus;
    error = Utf8ToUtf16(reason);
  }
};

// Sends the message; recipients put off are tried again by themselves. Sent when any recipient
// took it; refused when every one refused it (for good, or still after the retries); failed
// for anything else, which a later send may mend.
std::pair<int, std::string> SendWithRetries(const SmtpAccount& account, OutgoingMail mail, std::chrono::seconds bound) {
  bool delivered = false;
  std::string reason;
  std::vector<RefusedRecipient> refused;
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kTemporaryRetries;
    const int result = SendSmtpMail(account, mail, bound, reason, &refused, !last);
    // The message itself refused: for good, or put off, which a few tries may mend.
    if (result == kMailRefusedByServer) return {delivered ? kMailSent : kMailRefused, reason};
    if (result == kMailPutOffByServer) {
      if (last) return {delivered ? kMailSent : kMailFailed, reason};
      std::this_thread::sleep_for(pause);
      pause *= 2;
      continue;
    }
    if (result == kMailOk) delivered = true;
    std::vector<std::string> putOff;
    for (const RefusedRecipient& refusal : refused)
      if (!refusal.Permanent()) putOff.push_back(refusal.address);
    std::size_t wanted = mail.envelope.size();
    if (wanted == 0)
      for (const std::u16string* list : {&mail.to, &mail.cc, &mail.bcc}) wanted += MailAddresses(*list).size();
    const bool everyRecipientRefused = result != kMailOk && wanted > 0 && refused.size() >= wanted;
    if (result != kMailOk && !everyRecipientRefused) return {delivered ? kMailSent : kMailFailed, reason};
    if (putOff.empty() || last) {
      if (delivered) return {kMailSent, {}};
      std::string text = "every recipient was refused:";
      for (const RefusedRecipient& refusal : refused) text += " " + refusal.address + " (" + refusal.reply + ")";
      return {kMailRefused, text};
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
    mail.envelope = std::move(putOff);
  }
}

class MailJobs {
 public:
  ~MailJobs() {
    // Sends are bounded by their time-out; the process waits for them rather than cutting a
    // session off in the middle.
    std::lock_guard guard(m_lock);
    for (auto& [id, job] : m_jobs) Retire(*job);
  }

  std::pair<int, std::shared_ptr<MailJob>> Add() {
    std::lock_guard guard(m_lock);
    const int id = m_next;
    m_next = m_next == 0x7FFFFFFF ? 1 : m_next + 1;
    auto job = std::make_shared<MailJob>();
    m_jobs[id] = job;
    return {id, job};
  }
  void Start(const std::shared_ptr<MailJob>& job, std::thread thread) {
    std::lock_guard guard(m_lock);
    job->thread = std::move(thread);
  }
  std::shared_ptr<MailJob> Find(int id) {
    std::lock_guard guard(m_lock);
    const auto found = m_jobs.find(id);
    return found != m_jobs.end() ? found->second : nullptr;
  }
  bool Remove(int id) {
    std::lock_guard guard(m_lock);
    const auto found = m_jobs.find(id);
    if (found == m_jobs.end()) return false;
    Retire(*found->second);
    m_jobs.erase(found);
    return true;
  }

 private:
  // A finished thread is joined; one still sending holds its job itself and ends on its own.
  static void Retire(MailJob& job) {
    if (!job.thread.joinable()) return;
    bool done = false;
    {
      std::lock_guard guard(job.lock);
      done = job.status != kMailStillSending;
    }
    if (done)
      job.thread.join();
    else
      job.thread.detach();
  }

  std::mutex m_lock;
  std::map<int, std::shared_ptr<MailJob>> m_jobs;
  int m_next = 1;
};

MailJobs& Jobs() {
  static MailJobs jobs;
  return jobs;
}

}  // namespace

int SendMailEx(const char16_t* server, const char16_t* sender, const char16_t* to, const char16_t* cc,
               const char16_t* bcc, const char16_t* subject, const char16_t* body, int /*reserved1*/,
               int /*reserved2*/, int* id, int authType, const char16_t* user, const char16_t* password) {
  SmtpAccount account;
  account.server = Text(server);
  account.senderAddress = Text(sender);
  account.authType = authType;
  account.smtpUser = Text(user);
  account.smtpPassword = Text(password);
  const std::chrono::seconds bound(CVGetSmtpAccount().timeOutSeconds);
  OutgoingMail mail{Text(to), Text(cc), Text(bcc), Text(subject), Text(body)};
  auto [number, job] = Jobs().Add();
  if (id != nullptr) *id = number;
  try {
    Jobs().Start(job, std::thread([job = job, account = std::move(account), mail = std::move(mail), bound] {
      const auto [status, reason] = SendWithRetries(account, mail, bound);
      job->Finish(status, reason);
    }));
  } catch (const std::system_error& error) {
    job->Finish(kMailFailed, std::string("the sending thread could not start: ") + error.what());
    return kMailThreadFailed;
  }
  return 0;
}

int GetLastStatusEx(int id) {
  const std::shared_ptr<MailJob> job = Jobs().Find(id);
  if (job == nullptr) return kMailUnknownId;
  std::lock_guard guard(job->lock);
  return job->status;
}

int GetLastErrorEx(int id, char16_t* text, int size) {
  if (text != nullptr && size > 0) text[0] = 0;
  const std::shared_ptr<MailJob> job = Jobs().Find(id);
  if (job == nullptr) return 0;
  std::lock_guard guard(job->lock);
  if ((job->status != kMailFailed && job->status != kMailRefused) || job->error.empty()) return 0;
  CopyToBuffer(job->error, text, size);
  return 1;
}

int RemoveID(int id) { return Jobs().Remove(id) ? 1 : 0; }

void RegisterMailLibraryModule() {
  RegisterBuiltinModule(u"KelMail.dll", {{"SendMailEx", reinterpret_cast<void*>(&SendMailEx)},
                                         {"GetLastStatusEx", reinterpret_cast<void*>(&GetLastStatusEx)},
                                         {"GetLastErrorEx", reinterpret_cast<void*>(&GetLastErrorEx)},
                                         {"RemoveID", reinterpret_cast<void*>(&RemoveID)}});
}

}  // namespace zorvik
