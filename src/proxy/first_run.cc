/*
 * Claims the first start by looking for the marker and writing it when absent, so that a later
 * call finds it and returns false, as a failed write does.
 */
#include "proxy/first_run.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/atomic_file.h"

namespace proxy {

bool claim_first_run(const platform::Paths& paths) {
  auto marker = paths.first_run_marker();
  if (!marker) return false;
  struct stat st;
  if (::stat(marker->c_str(), &st) == 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*marker).parent_path(), ec);
  if (ec) return false;
  return platform::write_file_atomically(*marker, "1").has_value();
}

}  // namespace proxy
