// The program of a test release (see release_archive in update_fixture.h):
// a real program for this machine, which the updater accepts and restarts
// into. The fixture appends "\0<version>\n<record file>\n" to a copy of it.
// Named `kestrav-cli`, it prints the version; otherwise it appends
// "<pid> <version> <argv[0]> <arguments...>" to the record file.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::string trailer = bytes.substr(bytes.rfind('\0') + 1);
  size_t nl = trailer.find('\n');
  if (nl == std::string::npos) return 2;
  std::string version = trailer.substr(0, nl);
  std::string record = trailer.substr(nl + 1, trailer.find('\n', nl + 1) - nl - 1);

  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() == "kestrav-cli") {
    std::printf("%s\n", version.c_str());
    return 0;
  }
  std::string line = std::to_string(::getpid()) + " " + version + " " + argv[0] + " ";
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  std::ofstream(record, std::ios::app) << line << "\n";
  return 0;
}
