// A PostgreSQL server for the database tests. ./test.sh starts one for the whole run and names
// its folder in ZORVIK_TEST_PG; a test binary run by hand starts its own on first use and stops
// it when the process ends. The server listens on the Unix socket "<folder>/.s.PGSQL.5432",
// trusts every local connection and has the superuser "zorvik".
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zorvik::test {

inline constexpr char kPgNotInstalled[] = "PostgreSQL server package not installed";

class PgTestCluster {
 public:
  enum class Outcome { Started, NotInstalled, Failed };

  // A cluster of the caller's own, stopped by the destructor; null unless Started.
  static std::unique_ptr<PgTestCluster> Start(Outcome& outcome) {
    std::string folder;
    const int status = RunScript("start", folder);
    outcome = status == 0 ? Outcome::Started : status == 3 ? Outcome::NotInstalled : Outcome::Failed;
    if (outcome != Outcome::Started) return nullptr;
    return std::unique_ptr<PgTestCluster>(new PgTestCluster(folder, true));
  }

  // The run's shared cluster; null (and the outcome) when there is none.
  static PgTestCluster* Shared(Outcome& outcome) {
    static Outcome started = Outcome::Failed;
    static const std::unique_ptr<PgTestCluster> shared = [] {
      if (const char* folder = std::getenv("ZORVIK_TEST_PG"); folder && *folder) {
        started = Outcome::Started;
        return std::unique_ptr<PgTestCluster>(new PgTestCluster(folder, false));
      }
      return Start(started);
    }();
    outcome = started;
    return shared.get();
  }

  ~PgTestCluster() {
    std::string ignored;
    if (owned_) RunScript("stop '" + folder_ + "'", ignored);
  }
  PgTestCluster(const PgTestCluster&) = delete;
  PgTestCluster& operator=(const PgTestCluster&) = delete;

  // The socket folder: the Host of a connection sheet.
  const std::string& folder() const { return folder_; }
  // Stops and starts the server; its clients lose their connections.
  bool Restart() {
    std::string ignored;
    return RunScript("restart '" + folder_ + "'", ignored) == 0;
  }

 private:
  PgTestCluster(std::string folder, bool owned) : folder_(std::move(folder)), owned_(owned) {}

  // The script's exit status; its standard output (without the last line feed) in `output`.
  static int RunScript(const std::string& arguments, std::string& output) {
    FILE* pipe = popen((std::string("'") + ZORVIK_PG_CLUSTER_SCRIPT + "' " + arguments).c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
  bool owned_;
};

}  // namespace zorvik::test
