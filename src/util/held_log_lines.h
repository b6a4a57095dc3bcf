// Lines that a piece of work logs on a helper thread, kept in their order until its owner
// writes them where a run of one piece after the other would have: work split over threads
// then logs as it did on one. Both logs of the process (LogLine and the run-time log's
// traces) keep what the calling thread logs while a Scope of a holder lives.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

class HeldLogLines {
 public:
  // Writes one kept line as it would have been written at once.
  using Write = std::function<void()>;

  // Sends what this thread logs into `held` until it ends; scopes nest.
  class Scope {
   public:
    explicit Scope(HeldLogLines& held);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeldLogLines* m_outer;
  };

  // The holder of the calling thread's innermost scope; null when none.
  static HeldLogLines* OfThisThread();

  // `text`: the line as logged, for a caller that reports it elsewhere too.
  void Keep(Write write, std::u16string_view text = {}) {
    m_lines.push_back(std::move(write));
    if (!text.empty()) m_texts.emplace_back(text);
  }
  const std::vector<std::u16string>& Texts() const { return m_texts; }
  // Writes the kept lines in their order (from a thread without a scope) and forgets them.
  void Release();
  bool Empty() const { return m_lines.empty(); }

 private:
  std::vector<Write> m_lines;
  std::vector<std::u16string> m_texts;
};

}  // namespace zorvik
