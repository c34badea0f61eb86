// Checks on the text of the application's log file as a reader sees it.
#pragma once

#include <string>
#include <vector>

namespace kestrav_test {

/// The log's records: its lines, each without its timestamp ("[WARN] ...").
/// A line that does not begin with a timestamp and a level (a record split
/// in two, or text after a forged line break) is kept whole, so that it
/// shows in a comparison.
std::vector<std::string> log_records(const std::string& text);

/// What in `text` a terminal or an editor would not show as plain text on
/// one line: each control character (C0 other than the line feeds that end
/// records, DEL, C1), line or paragraph separator, bidirectional control, or
/// byte outside a UTF-8 sequence, by its offset. Empty when there is none.
std::vector<std::string> raw_controls(const std::string& text);

}  // namespace kestrav_test
