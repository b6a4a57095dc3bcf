// The run-time process entry point.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"zorvik - HMI/SCADA run-time: runs a project's tags, drivers, alarms, history and links"};
  app.set_version_flag("--version", std::string("zorvik ") + ZORVIK_VERSION);
  CLI11_PARSE(app, argc, argv);
  std::cout << "zorvik " << ZORVIK_VERSION
            << ": the run-time tasks are not built yet; see --help and the README.\n";
  return 0;
}
