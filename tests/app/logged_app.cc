// The application exactly as the `kestrav` program runs it, with every record
// it logs, INFO included, also written to standard error as
// "[LEVEL] message": for the desktop tests that check what it reports, since
// the log file keeps only warnings and errors.
#include <cstdio>
#include <string>

#include "bin/application.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  logging::set_observer([](logging::LogLevel level, std::string_view message) {
    std::string line =
        "[" + std::string(logging::level_name(level)) + "] " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  return kestrav_bin::run_application(argc, argv);
}
