// The log's word on streams reset for want of room on disk: one line per
// cause at most every interval, naming the cause, the directory and the
// bounds, and counting the resets it did not log.
#include "share/spill_warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ag = ostrel_tunnel_agent;
using share::SpillWarnings;
using std::chrono::seconds;

TEST(SpillWarnings, OneLinePerCauseAtMostEveryInterval) {
  const std::string dir = "/home/u/.cache/kestrav/spill";
  const std::string where = " (dir=/home/u/.cache/kestrav/spill bound=1024 MiB free_floor=512 MiB)";
  const std::string head = "share stream reset, its data could not wait on disk: ";
  struct Report {
    int at_s;
    ag::SpillCause cause;
    std::string detail;
    std::string line;  // empty: none
  };
  const std::vector<Report> reports = {
      {0, ag::SpillCause::kDiskBound, "", head + "the bound on disk is reached" + where},
      // Within the interval: the same cause is counted, not logged ...
      {10, ag::SpillCause::kDiskBound, "", ""},
      {59, ag::SpillCause::kDiskBound, "", ""},
      // ... while another cause has its own line.
      {20, ag::SpillCause::kDirectory, "spill file: /tmp/kestrav-0-spill: a link",
       head + "the spill directory cannot be used" + where + ": /tmp/kestrav-0-spill: a link"},
      {30, ag::SpillCause::kWrite, "spill file: No space left on device (os error 28)",
       head + "writing a spill file failed" + where + ": No space left on device (os error 28)"},
      // Once the interval has passed, the next line says what went unlogged.
      {60, ag::SpillCause::kDiskBound, "",
       head + "the bound on disk is reached" + where + " (2 more since the last such line)"},
      {61, ag::SpillCause::kDiskBound, "", ""},
      {80, ag::SpillCause::kDirectory, "spill file: /tmp/kestrav-0-spill: a link",
       head + "the spill directory cannot be used" + where + ": /tmp/kestrav-0-spill: a link"},
      {90, ag::SpillCause::kFreeFloor, "spill file: No space left on device (os error 28)",
       head + "the file system's free-space floor is reached" + where +
           ": No space left on device (os error 28)"},
      {91, ag::SpillCause::kNoDescriptor, "spill file: Too many open files (os error 24)",
       head + "no file descriptor is left" + where + ": Too many open files (os error 24)"},
      {92, ag::SpillCause::kRead, "spill file: Input/output error (os error 5)",
       head + "reading a spill file back failed" + where + ": Input/output error (os error 5)"},
      {200, ag::SpillCause::kDiskBound, "",
       head + "the bound on disk is reached" + where + " (1 more since the last such line)"},
  };
  SpillWarnings warnings(dir, uint64_t{1} << 30, uint64_t{512} << 20, seconds(60));
  const auto t0 = SpillWarnings::Clock::now();
  for (const Report& r : reports) {
    SCOPED_TRACE(r.at_s);
    auto line = warnings.line(r.cause, r.detail, t0 + seconds(r.at_s));
    EXPECT_EQ(line.value_or(""), r.line);
  }
}

// Streams refused: their own line per cause, naming the bound reached, on
// the same terms; a refusal and a spill of the same moment both have theirs.
TEST(SpillWarnings, OneRefusalLinePerCauseAtMostEveryInterval) {
  const std::string head = "share stream refused: ";
  struct Report {
    int at_s;
    ag::StreamRefusal why;
    uint64_t bound;
    std::string detail;
    std::string line;  // empty: none
  };
  const std::vector<Report> reports = {
      {0, ag::StreamRefusal::kStreams, 256, "",
       head + "the share's bound on streams at once is reached (bound=256 streams)"},
      {1, ag::StreamRefusal::kStreams, 256, "", ""},
      {2, ag::StreamRefusal::kSlots, 640, "",
       head + "the bound on streams at once of all shares is reached (bound=640 streams)"},
      {3, ag::StreamRefusal::kSocket, 10240, "Too many open files (os error 24)",
       head +
           "no socket could be opened (open-file limit 10240): Too many open files (os error 24)"},
      {30, ag::StreamRefusal::kSocket, 10240, "Too many open files (os error 24)", ""},
      {60, ag::StreamRefusal::kStreams, 256, "",
       head + "the share's bound on streams at once is reached (bound=256 streams) (1 more since "
              "the last such line)"},
  };
  SpillWarnings warnings("/d", uint64_t{1} << 30, uint64_t{1} << 30, seconds(60));
  const auto t0 = SpillWarnings::Clock::now();
  // A spill line of the same moment does not take a refusal's turn.
  ASSERT_TRUE(warnings.line(ag::SpillCause::kDiskBound, "", t0));
  for (const Report& r : reports) {
    SCOPED_TRACE(r.at_s);
    auto line = warnings.refused_line(r.why, r.bound, r.detail, t0 + seconds(r.at_s));
    EXPECT_EQ(line.value_or(""), r.line);
  }
}

}  // namespace
