/*
 * Checks how captured bytes become header and body text, and how the log stores, numbers, filters,
 * drops and clears the resulting records. Each log test starts from a fresh traffic_log(), feeds
 * it through the small record and add helpers or with CapturedExchange values, and reads it back
 * through traffic, traffic_meta or traffic_detail. The texts are checked twice: against
 * hand-written cases, and against reference_texts, a plain second computation from the same bytes.
 * Two further tests look at the memory that repeated bodies take and at numbering under parallel
 * writers.
 */
#include "proxy/traffic_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace proxy {
namespace {

using namespace std::string_literals;

// Keeps the order of the input, so one comparison checks both which entries came back and how they
// were sorted.
std::vector<uint64_t> seqs(const std::vector<CapturedMeta>& metas) {
  std::vector<uint64_t> out;
  for (const auto& m : metas) out.push_back(m.seq);
  return out;
}

// An exchange of whole captures, recorded.
CapturedRequest record(TrafficLog& log, std::string service, std::string method, std::string path,
                       uint16_t status, uint64_t duration_ms, std::string_view request,
                       std::string_view response) {
  // This helper hides the library's two-argument record from plain name lookup; the call still
  // finds it through the namespace of its arguments. The captures are made without a limit, so no
  // test message is cut before it reaches the log.
  return record(log, CapturedExchange{std::move(service), std::move(method), std::move(path),
                                      status, duration_ms, Capture(request, kNoCaptureLimit),
                                      Capture(response, kNoCaptureLimit)});
}

// Fixes everything but the service and the response, for tests that care about numbering and
// filtering.
CapturedRequest add(TrafficLog& log, const std::string& service, std::string_view resp = {}) {
  return record(log, service, "GET", "/", 200, 5, "GET / HTTP/1.1\r\n\r\n", resp);
}

TEST(SplitMessage, Cases) {
  // Opening of the truncation note; a case appends the number of bytes cut and the closing words.
  const std::string note = "\n\u2026 [";
  struct Case {
    std::string name;
    std::string bytes;
    std::string headers;
    std::string body;
  };
  // The body preview is 16384 bytes and the note counts bytes, not characters: 20000 - 16384 =
  // 3616. In the last case 16383 letters and a two-byte character make 16385 bytes, so the cut
  // keeps half the character, shown as U+FFFD, and reports 1 byte more. E2 82 is one unfinished
  // sequence and gives one U+FFFD, while FF and C3 give one each. The ellipsis check below picks
  // the 16385-byte case by index 9, so a case inserted before it shifts that index.
  std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"status line, one header, blank line", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
       "HTTP/1.1 200 OK\nA: b", ""},
      {"no head end: all bytes are header text", "GET / HTTP/1.1\r\nHost: x\r\n",
       "GET / HTTP/1.1\nHost: x", ""},
      {"fewer than four bytes", "\r\n\r", "", ""},
      {"lone CR and LF stay", "a\rb\nc\r\n\r\nbody", "a\rb\nc", "body"},
      {"body CRLF kept", "H\r\n\r\nx\r\ny", "H", "x\r\ny"},
      {"trailing unicode white space trimmed", "H\xC2\xA0\r\n\r\n", "H", ""},
      {"invalid UTF-8 replaced per maximal subpart", "H\xE2\x82\r\n\r\n\xFF\xC3", "H\uFFFD",
       "\uFFFD\uFFFD"},
      {"body of exactly 16384 bytes", "H\r\n\r\n" + std::string(16384, 'a'), "H",
       std::string(16384, 'a')},
      {"body of 16385 bytes", "H\r\n\r\n" + std::string(16385, 'a'), "H",
       std::string(16384, 'a') + note + "1 more bytes truncated]"},
      {"body of 20000 bytes", "H\r\n\r\n" + std::string(20000, 'b'), "H",
       std::string(16384, 'b') + note + "3616 more bytes truncated]"},
      {"cut inside a multi-byte character", "H\r\n\r\n" + std::string(16383, 'a') + "\xC3\xA9", "H",
       std::string(16383, 'a') + "\uFFFD" + note + "1 more bytes truncated]"},
  };
  for (const auto& c : cases) {
    auto [headers, body] = split_message(c.bytes);
    EXPECT_EQ(headers, c.headers) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
  // The ellipsis is the single character U+2026.
  EXPECT_NE(cases[9].body.find("\xE2\x80\xA6 [1 more"), std::string::npos);
}

// The texts of one side as first computed, straight from all of its bytes:
// decode the head's shown bytes, CR LF to LF, trailing white space trimmed,
// the cut noted; then the body preview, decoded, the cut noted.
MessageText reference_texts(std::string_view bytes) {
  auto note = [](size_t more) {
    return "\n\u2026 [" + std::to_string(more) + " more bytes truncated]";
  };
  // Without a head end the whole message counts as header text and the body stays empty. Otherwise
  // the body starts right at *end, past the blank line.
  const auto end = head_length(bytes);
  const size_t head_len = end.value_or(bytes.size());
  // The cut comes before decoding, so a character split by the limit turns into U+FFFD instead of
  // being dropped or completed.
  std::string headers =
      platform::decode_utf8_lossy(bytes.substr(0, std::min(head_len, kHeaderTextBytes)));
  std::string lf;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Skips a CR only when an LF follows directly, so "\r\r\n" becomes "\r\n" and a lone CR stays.
    if (headers[i] == '\r' && i + 1 < headers.size() && headers[i + 1] == '\n') continue;
    lf.push_back(headers[i]);
  }
  // Trimming has to precede the note: the note ends in a bracket, so white space left at the cut
  // would no longer be at the end. The count is taken from the raw head length, not from the
  // shortened text.
  headers = std::string(platform::trim_end_unicode_whitespace(lf));
  if (head_len > kHeaderTextBytes) headers += note(head_len - kHeaderTextBytes);
  std::string body;
  if (end) {
    // A body of exactly kBodyPreviewBytes is whole and gets no note; one byte more gives "1 more
    // bytes truncated".
    const size_t rest = bytes.size() - *end;
    body = platform::decode_utf8_lossy(bytes.substr(*end, std::min(rest, kBodyPreviewBytes)));
    if (rest > kBodyPreviewBytes) body += note(rest - kBodyPreviewBytes);
  }
  return {headers, body};
}

// What readers see of a record (the list, the detail, the record's own copy
// and their JSON) is, byte for byte, the text of the captured bytes, for
// bytes that are not text, that are cut inside a character, that hold NULs,
// overlong forms or surrogates, with heads short and long, whole or not.
TEST(TrafficLog, ReadersSeeTheTextsOfTheCapturedBytes) {
  // The fixed seed yields the same bytes and read sizes on every run, so a failing case can be
  // repeated.
  std::mt19937 random(103);
  auto binary = [&](size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(random() & 0xFF);
    return b;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  struct Case {
    std::string name;
    std::string response;
  };
  // The lengths are chosen to cut inside a character. "HTTP/1.1 200 OK\r\nX: " is 20 bytes, so
  // with kHeaderTextBytes - 21 letters after it just the first byte of the three-byte character
  // fits into the shown head. The body cases leave room for one byte of three and two bytes of
  // four. The literal with NULs needs its explicit length of 16, which takes in the terminating
  // NUL, since a plain conversion would stop at the first one.
  const std::vector<Case> cases = {
      {"100 KiB binary body", ok + binary(100 << 10)},
      {"binary body within the preview", ok + binary(5000)},
      {"multi-byte character cut by the preview",
       ok + std::string(kBodyPreviewBytes - 1, 'a') + "\xE2\x82\xAC" + "tail"},
      {"4-byte character cut by the preview",
       ok + std::string(kBodyPreviewBytes - 2, 'a') + "\xF0\x9F\x98\x80"},
      {"NULs, overlong forms and surrogates",
       ok + std::string("\0a\xC0\x80\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\0", 16)},
      {"invalid bytes in the head", "HTTP/1.1 200 \xFF\xC3\r\nX: \xE2\x82\r\n\r\nbody"},
      {"head cut inside a character",
       "HTTP/1.1 200 OK\r\nX: " + std::string(kHeaderTextBytes - 21, 'x') + "\xE2\x82\xAC\r\n\r\n" +
           binary(20000)},
      {"head longer than shown, binary body",
       "HTTP/1.1 200 OK\r\nX: " + binary(40000) + "\r\n\r\n" + binary(30000)},
      {"no head end, binary", binary(70000)},
      {"trailing white space of every kind", "HTTP/1.1 200 OK \xC2\xA0\xE3\x80\x80\r\n\r\n"},
      {"bare LF head", "HTTP/1.1 200 OK\nA: b\n\n\xFF" + binary(100)},
      {"beyond the capture limit", ok + binary(kCaptureLimitBytes + 1000)},
  };
  auto log = traffic_log();
  for (const auto& c : cases) {
    // Captured as the engine does: bounded, in reads of any size.
    Capture captured;
    // Reads are 1 to 70000 bytes long. substr shortens the last one, and `at` may then pass the
    // end, which finishes the loop.
    for (size_t at = 0; at < c.response.size();) {
      size_t n = 1 + random() % 70000;
      captured.append(std::string_view(c.response).substr(at, n));
      at += n;
    }
    // Bytes past the capture limit are gone before the log sees them, so both the expected texts
    // and the expected size come from this prefix.
    const std::string kept = c.response.substr(0, kCaptureLimitBytes);
    const MessageText expected = reference_texts(kept);
    auto copy =
        record(*log, CapturedExchange{"app", "GET", "/", 200, 1, Capture("GET / HTTP/1.1\r\n\r\n"),
                                      std::move(captured)});
    auto detail = traffic_detail(*log, copy.seq);
    ASSERT_TRUE(detail) << c.name;
    // The log is shared by all cases, and its list runs newest first, so front() is the record
    // just made.
    auto listed = traffic(*log, std::nullopt).front();
    for (const CapturedRequest* r : {&copy, &*detail, &listed}) {
      EXPECT_EQ(r->resp_headers, expected.first) << c.name;
      EXPECT_EQ(r->resp_body, expected.second) << c.name;
      EXPECT_EQ(r->size, kept.size()) << c.name;
      EXPECT_EQ(to_json(*r).dump(), to_json(copy).dump()) << c.name;
    }
  }
}

// Responses of 100 KiB binary bodies cost the log no more than twice what
// 1 KiB pages do when the same body comes back (a page's images, scripts
// and fonts do): entries share what they show of it. Bodies that differ
// where the fingerprint does not look are not mixed up.
TEST(TrafficLog, EntriesShareTheBodyBytesTheyShow) {
  std::mt19937 random(5);
  std::string binary(100 << 10, '\0');
  for (char& c : binary) c = static_cast<char>(random() & 0xFF);
  const std::string page(1024, 'p');
  // Fills the log with 1000 entries, as many as it keeps. Because every head is different, whole
  // responses never repeat, and sharing has to work on the body alone.
  auto fill = [](const std::string& body) {
    auto log = traffic_log();
    for (int i = 0; i < 1000; ++i) {
      // Heads differ between responses, as their Date headers do.
      std::string head = "HTTP/1.1 200 OK\r\nDate: " + std::to_string(i) +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      add_record(*log,
                 CapturedExchange{"app", "GET", "/asset", 200, 1,
                                  Capture("GET /asset HTTP/1.1\r\nHost: app.localhost\r\n\r\n"),
                                  Capture(head + body)});
    }
    return log;
  };
  auto pages = fill(page);
  auto binaries = fill(binary);
  // Plain copies of the 16384-byte previews would take 1000 * 16384 bytes, about 16 MB, against
  // about 1 MB for the pages, so the bound holds only if the entries share them.
  EXPECT_LE(retained_bytes(*binaries), 2 * retained_bytes(*pages))
      << retained_bytes(*binaries) << " against " << retained_bytes(*pages);

  // Set to a known value so that the 'y' below is sure to differ. Byte 100 lies inside the
  // preview, so the difference must show in the text readers get.
  binary[100] = 'x';
  std::string other = binary;
  other[100] = 'y';  // a byte the fingerprint does not read
  auto log = traffic_log();
  // The same body comes before and after its near twin. Newest first, all[0] and all[2] must match
  // while all[1] keeps its own bytes.
  for (const std::string* body : {&binary, &other, &binary}) {
    add_record(
        *log, CapturedExchange{"app", "GET", "/", 200, 1, Capture(), Capture("H\r\n\r\n" + *body)});
  }
  auto all = traffic(*log, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // (Compared as booleans: the texts are too long to print.)
  EXPECT_TRUE(all[2].resp_body == split_message("H\r\n\r\n" + binary).second);
  EXPECT_TRUE(all[1].resp_body == split_message("H\r\n\r\n" + other).second);
  EXPECT_TRUE(all[0].resp_body == all[2].resp_body);
  EXPECT_TRUE(all[1].resp_body != all[0].resp_body);
}

TEST(TrafficLog, RecordFillsEveryField) {
  auto log = traffic_log();
  // Taken in whole milliseconds before and after the call, so the record's own time must lie
  // between the two, ends included.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto e = record(*log, "app", "POST", "/x?y", 201, 42, "POST /x?y HTTP/1.1\r\nA: 1\r\n\r\nreq",
                  "HTTP/1.1 201 Created\r\n\r\nresp");
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.service, "app");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/x?y");
  EXPECT_EQ(e.status, 201);
  EXPECT_EQ(e.duration_ms, 42u);
  // Size counts the response bytes as captured, head included, and not the request: 20 for the
  // status line, 4 for the line ends and 4 for "resp".
  EXPECT_EQ(e.size, 28u);
  EXPECT_GE(e.at, static_cast<uint64_t>(before));
  EXPECT_LE(e.at, static_cast<uint64_t>(after));
  EXPECT_EQ(e.req_headers, "POST /x?y HTTP/1.1\nA: 1");
  EXPECT_EQ(e.req_body, "req");
  EXPECT_EQ(e.resp_headers, "HTTP/1.1 201 Created");
  EXPECT_EQ(e.resp_body, "resp");

  auto stored = traffic_detail(*log, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_json(*stored), to_json(e));
}

TEST(TrafficLog, EmptyResponseSide) {
  auto log = traffic_log();
  // A response without a single byte gives empty texts and size 0, with no note or filler text.
  auto e = record(*log, "app", "GET", "/", 503, 0, "GET / HTTP/1.1\r\n\r\n", "");
  EXPECT_EQ(e.resp_headers, "");
  EXPECT_EQ(e.resp_body, "");
  EXPECT_EQ(e.size, 0u);
}

TEST(TrafficLog, NumbersFromOneAndKeepsNumberingAfterClear) {
  auto log = traffic_log();
  EXPECT_EQ(add(*log, "a").seq, 1u);
  EXPECT_EQ(add(*log, "a").seq, 2u);
  // Clearing drops the entries but not the counter. A number held from before the clear therefore
  // cannot come to mean a newer exchange.
  clear_traffic(*log, std::nullopt);
  EXPECT_TRUE(traffic(*log, std::nullopt).empty());
  EXPECT_EQ(add(*log, "a").seq, 3u);
  EXPECT_EQ(seqs(traffic_meta(*log, std::nullopt)), (std::vector<uint64_t>{3}));
}

TEST(TrafficLog, KeepsTheNewestThousand) {
  auto log = traffic_log();
  // One more than the log holds: entry 1 is pushed out, and 1001 down to 2 remain.
  for (int i = 0; i < 1001; ++i) add(*log, "a");
  auto all = traffic_meta(*log, std::nullopt);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().seq, 1001u);
  EXPECT_EQ(all.back().seq, 2u);
  EXPECT_FALSE(traffic_detail(*log, 1));
  EXPECT_TRUE(traffic_detail(*log, 2));
}

TEST(TrafficLog, QueriesFilterByExactServiceNewestFirst) {
  auto log = traffic_log();
  add(*log, "app");   // 1
  add(*log, "api");   // 2
  add(*log, "app");   // 3
  add(*log, "App");   // 4
  add(*log, "app2");  // 5

  // No filter selects every service, while an empty string is an ordinary name that matches none
  // of these entries. "ap" must not match by prefix, nor "app" match "App" or "app2".
  struct Case {
    std::optional<std::string> filter;
    std::vector<uint64_t> expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, {5, 4, 3, 2, 1}}, {"app", {3, 1}}, {"App", {4}}, {"ap", {}}, {"", {}},
  };
  for (const auto& c : cases) {
    auto filter_name = c.filter.value_or("<none>");
    EXPECT_EQ(seqs(traffic_meta(*log, c.filter)), c.expected) << filter_name;
    std::vector<uint64_t> full;
    // The full list has to select and order its entries exactly as the short one does.
    for (const auto& e : traffic(*log, c.filter)) full.push_back(e.seq);
    EXPECT_EQ(full, c.expected) << filter_name;
  }
}

TEST(TrafficLog, DetailFindsBySeq) {
  auto log = traffic_log();
  add(*log, "a", "HTTP/1.1 200 OK\r\n\r\none");
  add(*log, "b", "HTTP/1.1 200 OK\r\n\r\ntwo");
  auto second = traffic_detail(*log, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->service, "b");
  EXPECT_EQ(second->resp_body, "two");
  // Numbers start at 1, so 0 never names an entry, and 3 has not been given out yet.
  EXPECT_FALSE(traffic_detail(*log, 0));
  EXPECT_FALSE(traffic_detail(*log, 3));
}

TEST(TrafficLog, ClearWithServiceRemovesOnlyItsEntries) {
  auto log = traffic_log();
  add(*log, "app");
  add(*log, "api");
  add(*log, "app");
  add(*log, "web");
  // An unknown service must leave the log as it is, not be taken as "clear everything".
  clear_traffic(*log, "nobody");
  EXPECT_EQ(seqs(traffic_meta(*log, std::nullopt)), (std::vector<uint64_t>{4, 3, 2, 1}));
  clear_traffic(*log, "app");
  // The survivors keep the numbers they had; the gaps left by 1 and 3 are not closed or reused.
  EXPECT_EQ(seqs(traffic_meta(*log, std::nullopt)), (std::vector<uint64_t>{4, 2}));
  EXPECT_EQ(add(*log, "app").seq, 5u);
}

TEST(TrafficLog, ConcurrentRecordsGetUniqueNumbers) {
  auto log = traffic_log();
  std::vector<std::thread> threads;
  // 8 threads with 200 records each make 1600, of which the log keeps 1000.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) add(*log, "a");
    });
  }
  for (auto& t : threads) t.join();
  auto all = seqs(traffic_meta(*log, std::nullopt));
  ASSERT_EQ(all.size(), 1000u);
  // adjacent_find sees only equal neighbours, so the numbers are sorted first. A highest value of
  // 1600 shows that numbering kept pace with the records, with none skipped or handed out twice at
  // the top.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), 1600u);
}

TEST(TrafficLog, JsonKeysInFieldOrder) {
  auto log = traffic_log();
  auto e = record(*log, "app", "GET", "/p", 200, 7, "GET /p HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 200 OK\r\n\r\nhi");
  auto j = to_json(e);
  // Collected in iteration order, so this fails if to_json moves to a JSON type that sorts its
  // keys, which would put "at" first.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "service", "method", "path", "status",
                                            "duration_ms", "size", "at", "req_headers", "req_body",
                                            "resp_headers", "resp_body"}));
  EXPECT_TRUE(j["status"].is_number_integer());
  EXPECT_TRUE(j["at"].is_number_integer());

  // The short form has the first eight keys and leaves out the four texts. Its size is 15 + 4 + 2
  // = 21 bytes, and `at` is copied from the record because it depends on the clock.
  auto meta = traffic_meta(*log, std::nullopt).at(0);
  std::string expected_meta =
      "{\"seq\":1,\"service\":\"app\",\"method\":\"GET\",\"path\":\"/p\","
      "\"status\":200,\"duration_ms\":7,\"size\":21,\"at\":" +
      std::to_string(e.at) + "}";
  EXPECT_EQ(to_json(meta).dump(), expected_meta);
}

}  // namespace
}  // namespace proxy
