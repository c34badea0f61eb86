#include "logging/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/panic.h"

namespace logging {
namespace {

// The log file, set once by `init`, and the lock that serialises rotation
// and append across threads, so two writers that find the file over the mark
// at once cannot both rotate it.
struct LogFile {
  std::mutex mutex;
  std::optional<std::string> path;
};

LogFile& log_file() {
  static LogFile f;
  return f;
}

struct Observer {
  std::mutex mutex;
  LogObserver observer;
};

Observer& the_observer() {
  static Observer o;
  return o;
}

void append_record(const std::string& line) {
  namespace fs = std::filesystem;
  LogFile& file = log_file();
  std::lock_guard lock(file.mutex);
  if (!file.path) return;
  const std::string& path = *file.path;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kRotateBytes) {
    std::string rotated = path + ".1";
    ::unlink(rotated.c_str());
    ::rename(path.c_str(), rotated.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (0 when it is not
// one), and its code point in `cp`.
size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Code points that end, split or reorder a line for whoever reads the log:
// C0 and C1 controls, DEL, the line and paragraph separators, the
// bidirectional embeddings, overrides and isolates, and the marks that
// move the text around them (arabic letter, left-to-right, right-to-left).
bool breaks_a_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c ||
         cp == 0x200e || cp == 0x200f;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = utf8_sequence(text, cp);
    // A byte that starts no valid sequence is written escaped, so that a
    // terminal reading the log as Latin-1 or 8-bit controls sees no CSI.
    const bool escape = len == 0 || breaks_a_line(cp);
    if (len == 0) len = 1;
    if (escape) {
      for (size_t i = 0; i < len; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string format_timestamp(std::time_t t, long offset) {
  if (offset <= -93600 || offset >= 93600) offset = 0;
  std::time_t shifted = t + offset;
  std::tm tm{};
  if (::gmtime_r(&shifted, &tm) == nullptr) return "unknown-time";
  long abs = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

std::string local_timestamp(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return format_timestamp(t, 0);
  return format_timestamp(t, tm.tm_gmtoff);
}

void log(LogLevel level, std::string_view message) {
  // Every record is one line of printable text, whatever its message holds
  // (a bus's or a peer's error, a path, a panic's two-line description).
  // The printable form leaves text already in that form unchanged, so a
  // message that quotes escaped text is not escaped twice.
  const std::string text = printable(message);
  {
    std::lock_guard lock(the_observer().mutex);
    if (the_observer().observer) the_observer().observer(level, text);
  }
  if (level == LogLevel::Info) return;
  std::string line =
      fmt::format("{} [{}] {}\n", local_timestamp(std::time(nullptr)), level_name(level), text);
  append_record(line);
}

void set_observer(LogObserver o) {
  std::lock_guard lock(the_observer().mutex);
  the_observer().observer = std::move(o);
}

void set_log_file(std::optional<std::string> path) {
  LogFile& file = log_file();
  std::lock_guard lock(file.mutex);
  file.path = std::move(path);
}

void init(std::optional<std::string> path) {
  set_log_file(std::move(path));
  platform::set_panic_reporter(
      [](const std::string& description) { log(LogLevel::Error, "panic: " + description); });
  platform::install_terminate_handler();
}

}  // namespace logging
