#include "platform/mail/mail_library.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/corelib/mail_accounts.h"
#include "platform/mail/mail_transfer.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

struct MailJob {
  std::mutex lock;
  int status = kMailStillSending;  // guarded by lock
  std::u16string error;            // guarded by lock
  std::thread thread;              // touched only under the registry's lock

  void Finish(int result, const std::string& reason) {
    std::lock_guard guard(lock);
    status = result == kMailOk ? kMailSent : kMailFailed;
    error = Utf8ToUtf16(reason);
  }
};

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
      std::string reason;
      const int result = SendSmtpMail(account, mail, bound, reason);
      job->Finish(result, reason);
    }));
  } catch (const std::system_error& error) {
    job->Finish(kMailCannotConnect, std::string("the sending thread could not start: ") + error.what());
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
  if (job->status != kMailFailed || job->error.empty()) return 0;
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
