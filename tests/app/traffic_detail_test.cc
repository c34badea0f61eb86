// What the inspector's detail tells of a captured request beyond its text:
// whether the record cut the headers or the body, and whether the body is
// UTF-8, read from the captured bytes, never from the look of the text.
#include "app/traffic_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/capture.h"
#include "proxy/traffic_log.h"

namespace kestrav_test {
namespace {

using proxy::kBodyPreviewBytes;
using proxy::kHeaderTextBytes;

// Puts raw request bytes on record and compares the JSON detail with the record they became. Each
// table case uses a log of its own and looks its record up by the seq that record() returned; the
// flags must match the table while the texts stay those of the record. The constant here is the
// cut note as ordinary content, so a check that searched the text for it would wrongly report a
// cut.
const std::string kCutNoteText = "\n\u2026 [5 more bytes truncated]";

// A request head of exactly `size` bytes, its empty line included.
std::string head_of(size_t size) {
  std::string start = "POST / HTTP/1.1\r\nX-Pad: ";
  // The start is 24 bytes and the closing line ends are 4, so a size of 100 gets 72 filler bytes.
  // A size below 28 would wrap around and make the string constructor throw.
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

struct FactsCase {
  // Names the case in failure messages.
  const char* what;
  std::string request;
  bool headers_truncated;
  bool body_truncated;
  bool body_utf8;
};

TEST(TrafficDetail, TellsWhatTheRecordCutAndWhetherTheBodyIsText) {
  const std::string head = "POST /u HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  // Both limits are inclusive: a body of kBodyPreviewBytes is whole, one byte more is cut. EF BF
  // BD is valid UTF-8 for U+FFFD, while FF and FE never occur in UTF-8. The literals are split
  // before "b" because it is a hex digit and would join the escape. Without an empty line all
  // bytes count as head, so the body is empty, uncut and valid UTF-8.
  const std::vector<FactsCase> cases = {
      {"a text body", head + "hello", false, false, true},
      {"no body", "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n", false, false, true},
      {"a real U+FFFD",
       head + "a\xEF\xBF\xBD"
              "b",
       false, false, true},
      {"bytes that are not UTF-8",
       head + "a\xFF\xFE"
              "b",
       false, false, false},
      {"a body that ends like the cut note", head + "text" + kCutNoteText, false, false, true},
      {"headers that end like the cut note", "GET / HTTP/1.1\r\nX-A: b" + kCutNoteText + "\r\n\r\n",
       false, false, true},
      {"a body of the preview's size", head + std::string(kBodyPreviewBytes, 'x'), false, false,
       true},
      {"a body one byte longer", head + std::string(kBodyPreviewBytes + 1, 'x'), false, true, true},
      {"a head of the header text's size", head_of(kHeaderTextBytes), false, false, true},
      {"a head one byte longer", head_of(kHeaderTextBytes + 1), true, false, true},
      {"bytes without an end of head", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'h'), true,
       false, true},
  };
  for (const FactsCase& c : cases) {
    auto log = proxy::traffic_log();
    // The method and path are the same for every case, even where the bytes say GET; the expected
    // facts depend on the captured request alone.
    const proxy::CapturedRequest r = proxy::record(
        *log, proxy::CapturedExchange{"web", "POST", "/", 200, 1, proxy::Capture(c.request),
                                      proxy::Capture("HTTP/1.1 200 OK\r\n\r\n")});
    const nlohmann::ordered_json detail = app::traffic_detail_json(*log, r.seq);
    ASSERT_TRUE(detail.is_object()) << c.what;
    EXPECT_EQ(detail["req_headers_truncated"], c.headers_truncated) << c.what;
    EXPECT_EQ(detail["req_body_truncated"], c.body_truncated) << c.what;
    EXPECT_EQ(detail["req_body_utf8"], c.body_utf8) << c.what;
    // The record's own text, unchanged beside the facts.
    EXPECT_EQ(detail["req_headers"], r.req_headers) << c.what;
    EXPECT_EQ(detail["req_body"], r.req_body) << c.what;
  }
}

TEST(TrafficDetail, AddsTheFactsAfterTheRecordsKeysAndAnswersNullForARecordGone) {
  auto log = proxy::traffic_log();
  const proxy::CapturedRequest r = proxy::record(
      *log, proxy::CapturedExchange{"web", "GET", "/a", 200, 1,
                                    proxy::Capture("GET /a HTTP/1.1\r\n\r\n"), proxy::Capture()});
  // ordered_json keeps insertion order, so the key order can be checked; plain nlohmann::json
  // would sort the keys.
  const nlohmann::ordered_json detail = app::traffic_detail_json(*log, r.seq);
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "service", "method", "path", "status",
                                            "duration_ms", "size", "at", "req_headers", "req_body",
                                            "resp_headers", "resp_body", "req_headers_truncated",
                                            "req_body_truncated", "req_body_utf8"}));
  // The log holds one record, so the next seq belongs to none. After clearing, the seq that
  // answered above gives null as well.
  EXPECT_TRUE(app::traffic_detail_json(*log, r.seq + 1).is_null());
  proxy::clear_traffic(*log, std::nullopt);
  EXPECT_TRUE(app::traffic_detail_json(*log, r.seq).is_null());
}

}  // namespace
}  // namespace kestrav_test
