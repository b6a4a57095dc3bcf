// Forked children for what must not touch the test process: a process-wide limit (the file
// size that stands for a full disk) or a writer killed in the middle of its work.
#pragma once

#include <functional>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvik::test {

// Runs `body` in a child: its return value is the child's exit code. Returns that code, minus
// the signal that ended the child, or -1000 when the child could not be started or waited for.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1000;
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs `body` in a child and kills it once `body` has called the function it is given: a
// writer that dies at an arbitrary point of its loop. `body` runs until killed; if it returns
// or ends the child before calling it, this returns false.
inline bool KillChildOnceReady(const std::function<void(const std::function<void()>& ready)>& body) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that failed before its kill
    close(ready[0]);
    body([&] {
      if (write(ready[1], "r", 1) != 1) _exit(1);
    });
    _exit(1);
  }
  close(ready[1]);
  char byte = 0;
  const bool wasReady = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  return waitpid(child, &status, 0) == child && wasReady && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace zorvik::test
