// The application's log writer: WARN and ERROR records appended to the log
// file (~/Library/Logs/Kestrav/kestrav.log), rotated once at 1,000,000 bytes.
// INFO records are accepted and discarded. Logging never fails.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

enum class LogLevel : uint8_t { Info = 0, Warn = 1, Error = 2 };

/// "INFO", "WARN" or "ERROR".
std::string_view level_name(LogLevel level);

/// `text` with every control character (C0, DEL, C1), the line and paragraph
/// separators, the bidirectional overrides, isolates and marks, and every byte that
/// is not valid UTF-8 written as "\xNN" per byte, so that a text from outside
/// (a relay's, a bus's, a file's) cannot forge, split or reorder a record.
/// A backslash stays as it is: text already in this form comes back
/// unchanged (printable(printable(t)) == printable(t)).
std::string printable(std::string_view text);

/// Appends one record for `level` (WARN and ERROR only) to the log file: one
/// line, the message in its printable form (a panic's line feed included).
/// Every I/O error is ignored; without a log file nothing is written.
void log(LogLevel level, std::string_view message);

/// Sets the process's log file (none: nothing is written), usually
/// `platform::Paths::log_file()`.
void set_log_file(std::optional<std::string> path);

/// Hands every record's message (printable, as written), INFO included, to
/// `observer` as well (none: stop).
/// For tests and test programs that need to see what the application
/// reports; the log file is unaffected. The observer may be called from any
/// thread, one record at a time, and must not log itself.
using LogObserver = std::function<void(LogLevel level, std::string_view message)>;
void set_observer(LogObserver observer);

/// Sets the log file and installs the process-wide panic hook: panics are
/// logged at ERROR as "panic: <description>" (one line, the description's
/// line feed written as "\x0a") instead of being printed. Call first at
/// start-up.
void init(std::optional<std::string> path);

/// The record timestamp "YYYY-MM-DD HH:MM:SS +HH:MM" for the instant `t`
/// shifted by `utc_offset_seconds`; an offset outside ±25:59:59 is replaced by
/// UTC.
std::string format_timestamp(std::time_t t, long utc_offset_seconds);

/// The timestamp for `t` in the system's local time zone (UTC when the local
/// conversion fails).
std::string local_timestamp(std::time_t t);

/// Bytes at which the log file is rotated.
inline constexpr uint64_t kRotateBytes = 1'000'000;

}  // namespace logging
