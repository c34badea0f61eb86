/*
 * Writes small shell scripts into a bin folder and reads back what they logged. A script made by
 * add leaves its arguments, its calls and, if asked, its input in files named after the tool, and
 * the readers open those files. Scripts and class meet only through the file system, so set an
 * exit code before the tool runs and read its logs afterwards.
 */
#include "fake_tools.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace kestrav_test {

FakeTools::FakeTools(std::string dir) : bin_(dir + "/bin"), log_(dir + "/log") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(log_);
}

namespace {
void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}
}  // namespace

std::string FakeTools::add(const std::string& name, const std::string& extra, bool reads_input) {
  std::string log = log_ + "/" + name;
  // The redirection creates .args even for a run without arguments, which ran() relies on. It
  // keeps the last run alone, while .calls is appended to.
  write_script(path(name), "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + log +
                               ".args'\n"
                               "echo \"$*\" >> '" +
                               log + ".calls'\n" +
                               (reads_input ? "cat > '" + log + ".input'\n" : std::string()) +
                               extra + "\nexit $(cat '" + log + ".exit' 2>/dev/null || echo 0)\n");
  return path(name);
}

// exec hands the process over to the command, so the exit status is the command's and set_exit has
// no effect here.
std::string FakeTools::add_runner(const std::string& name) {
  std::string log = log_ + "/" + name;
  write_script(path(name), "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + log +
                               ".args'\n"
                               "exec \"$@\"\n");
  return path(name);
}

void FakeTools::set_exit(const std::string& name, int code) const {
  write_file(log_ + "/" + name + ".exit", std::to_string(code));
}

bool FakeTools::ran(const std::string& name) const {
  return std::filesystem::exists(log_ + "/" + name + ".args");
}

// A NUL ends each argument, so blanks and empty arguments survive: "a\0b c\0" gives "a" and "b c".
std::vector<std::string> FakeTools::args(const std::string& name) const {
  std::string raw = read_file(log_ + "/" + name + ".args");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string FakeTools::calls(const std::string& name) const {
  return read_file(log_ + "/" + name + ".calls");
}

std::string FakeTools::input(const std::string& name) const {
  return read_file(log_ + "/" + name + ".input");
}

}  // namespace kestrav_test
