/*
 * Pins down how HTTP heads are read, measured, parsed and rewritten, mostly through tables of raw
 * bytes and expected results. The request side goes from reading a prefix off a source, through
 * finding where the head ends, to looking up headers and forcing the connection to close. The
 * response side looks for the status that counts, skipping interim heads. One rule runs through
 * both: a head ends at an empty line, whose line ends may be CR LF or a bare LF. The incremental
 * classes are fed the same bytes in many different pieces and must reach the same answer each
 * time.
 */
#include "proxy/http_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace proxy {
namespace {

// A source that hands out the given chunks one read at a time (each cut to the
// reader's buffer), then end of stream or an error.
struct ScriptedSource {
  // Consumed from the front as reads take bytes, so a source serves one run only. An empty chunk
  // would return 0, which a reader takes for end of stream.
  std::vector<std::string> chunks;
  std::optional<std::string> error_at_end;
  size_t next = 0;
  size_t reads = 0;

  tl::expected<size_t, std::string> operator()(std::span<char> buf) {
    ++reads;
    if (next == chunks.size()) {
      // Checked only once the chunks are used up, so the reader sees the data before the error.
      if (error_at_end) return tl::unexpected(*error_at_end);
      return 0;
    }
    std::string& c = chunks[next];
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    // What did not fit the buffer stays for the next read. A chunk of 20000 bytes read through a
    // 16384-byte buffer gives 16384 bytes, then 3616, and only then does next move on.
    c.erase(0, n);
    if (c.empty()) ++next;
    return n;
  }
};

// The limit is inclusive and covers all bytes read, not just the head. A head ending exactly at
// kMaxHeadBytes passes, while kMaxHeadBytes - 2 filler bytes plus the four of the head end make
// two too many and fail, although the end is there. At exactly the limit with no head end, the
// closed stream decides the error: incomplete, not too large.
TEST(ReadHttpHeaderPrefix, Cases) {
  const std::string too_large = "Request headers are too large";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> error_at_end;
    tl::expected<std::string, std::string> expected;
  };
  std::vector<Case> cases = {
      {"whole head in one read",
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
       {},
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"body bytes that came with the head are kept",
       {"POST / HTTP/1.1\r\n\r\nbody"},
       {},
       "POST / HTTP/1.1\r\n\r\nbody"},
      {"head end split across reads",
       {"GET / HTTP/1.1\r\n\r", "\nrest"},
       {},
       "GET / HTTP/1.1\r\n\r\nrest"},
      {"head end split one byte at a time", {"A", "\r", "\n", "\r", "\n"}, {}, "A\r\n\r\n"},
      {"end of stream before the head ends",
       {"GET / HTTP/1.1\r\n"},
       {},
       tl::unexpected(std::string("Incomplete HTTP request"))},
      {"end of stream at once", {}, {}, tl::unexpected(std::string("Incomplete HTTP request"))},
      {"read error",
       {"GET /"},
       "Resource temporarily unavailable (os error 11)",
       tl::unexpected(std::string("Resource temporarily unavailable (os error 11)"))},
      {"exactly the limit without a head end, then end of stream",
       {std::string(kMaxHeadBytes, 'a')},
       {},
       tl::unexpected(std::string("Incomplete HTTP request"))},
      {"one byte over the limit",
       {std::string(kMaxHeadBytes + 1, 'a')},
       {},
       tl::unexpected(too_large)},
      {"head that ends in the read crossing the limit",
       {std::string(kMaxHeadBytes - 2, 'a') + "\r\n\r\n"},
       {},
       tl::unexpected(too_large)},
      {"head that ends exactly at the limit",
       {std::string(kMaxHeadBytes - 4, 'a') + "\r\n\r\n"},
       {},
       std::string(kMaxHeadBytes - 4, 'a') + "\r\n\r\n"},
  };
  for (auto& c : cases) {
    // The source gets its own copy of the chunks, which it erases as it goes. The lambda passes it
    // by reference so that its position lasts from one read to the next.
    ScriptedSource source{c.chunks, c.error_at_end};
    auto got = read_http_header_prefix([&](std::span<char> b) { return source(b); });
    // Must stop the test on a mismatch: the branches below read the value or the error of both
    // sides, which is valid only when both hold the same kind.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
  }
}

// The callback plays the source itself in order to see the buffer sizes it is offered. Two full
// reads and one of 4 bytes give 2 * 16384 + 4 = 32772 bytes, and the third buffer is full size
// again although little is needed.
TEST(ReadHttpHeaderPrefix, ReadsInChunksOf16384) {
  std::vector<size_t> sizes;
  auto got = read_http_header_prefix([&](std::span<char> b) -> tl::expected<size_t, std::string> {
    sizes.push_back(b.size());
    if (sizes.size() < 3) {
      std::fill(b.begin(), b.end(), 'x');
      return b.size();
    }
    std::memcpy(b.data(), "\r\n\r\n", 4);
    return 4;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2 * kHeadChunkBytes + 4);
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 16384}));
}

// The method and target are the first two words of the first line, split at any run of white
// space, Unicode kinds such as U+00A0 included. The version may be missing, but the head has to be
// complete: without its empty line there is no result. A target on the second line does not count.
TEST(RequestLine, Cases) {
  using Line = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string bytes;
    Line expected;
  };
  std::vector<Case> cases = {
      {"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", Line({"GET", "/a?b"})},
      {"POST /p\r\n\r\nbody with spaces", Line({"POST", "/p"})},
      {"  GET \t /x  HTTP/1.1\r\n\r\n", Line({"GET", "/x"})},
      {"GET\xC2\xA0/nbsp HTTP/1.1\r\n\r\n", Line({"GET", "/nbsp"})},
      {"GET /\xFF HTTP/1.1\r\n\r\n", Line({"GET", "/\uFFFD"})},
      {"GET\n/second-line\r\n\r\n", std::nullopt},
      {"GET\r\n\r\n", std::nullopt},
      {"\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_line(c.bytes), c.expected) << c.bytes;
}

// 0 stands for no usable status: digits missing, mixed with letters, negative or too big for 16
// bits, so 65535 is returned and 65536 gives 0. A leading plus is accepted. The head need not be
// complete, as "HTTP/1.1 404" shows, but an interim head is passed over only when its empty line
// has arrived and more bytes follow. With a single line end between them, a 200 line after a 100
// line is just another line of the first head, and the result stays 100.
TEST(ResponseStatus, Cases) {
  struct Case {
    std::string bytes;
    uint16_t expected;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101},
      {"HTTP/1.1 404", 404},
      {"HTTP/1.1 +204 No Content\r\n\r\n", 204},
      {"HTTP/1.1 65535 X\r\n\r\n", 65535},
      {"HTTP/1.1 65536 X\r\n\r\n", 0},
      {"HTTP/1.1 99999999999999999999999 X\r\n\r\n", 0},
      {"HTTP/1.1 20x OK\r\n\r\n", 0},
      {"HTTP/1.1 -1 X\r\n\r\n", 0},
      {"HTTP/1.1\r\n\r\n200", 0},
      {"HTTP/1.1", 0},
      {"", 0},
      // Interim heads (1xx but 101) come before the answer.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 500 Internal Server Error\r\n\r\nbody", 500},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204},
      {"HTTP/1.1 199 X\n\nHTTP/1.1 100\n\nHTTP/1.1 201 Created\n\n", 201},
      {"HTTP/1.1\xC2\xA0"
       "100\xE2\x80\x83"
       "Continue\r\n\r\nHTTP/1.1 202 Accepted\r\n\r\n",
       202},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404", 404},
      {"HTTP/1.1 100 Continue\r\n\r\nno status", 0},
      // A 101 is the answer: what follows is no longer HTTP.
      {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 101},
      {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 X\r\n\r\n", 200},
      {"HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK\r\n\r\n", 100},
      // An exchange that ended before its answer shows the last interim head.
      {"HTTP/1.1 100 Continue\r\n\r\n", 100},
      {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n", 100},
      {"HTTP/1.1 100 Cont", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(response_status(c.bytes), c.expected) << c.bytes;
}

// A head of `size` bytes with status 103 (size > 40).
std::string early_hints(size_t size) {
  const std::string start = "HTTP/1.1 103 Early Hints\r\nLink: ";
  // The start takes 32 bytes and the end 4, so a size of 60 gets 24 filler letters. A size below
  // 36 would wrap the unsigned subtraction.
  return start + std::string(size - start.size() - 4, 'l') + "\r\n\r\n";
}

// However the bytes of a response arrive, its heads are followed to the
// same final head.
TEST(ResponseHeads, AnyPiecesFindTheShownHead) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = early_hints(60);
  // These blanks take two or three bytes each, so the cuts below also fall inside a character, and
  // the decoder has to wait for the rest of it.
  const std::string nbsp =
      "HTTP/1.1\xC2\xA0"
      "103\xE3\x80\x80\xC2\x85\r\n\r\n";
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'x') + "\r\n\r\n";
  // The blanks alone fill kStatusReadBytes, so the digits lie beyond what is examined. The head
  // then has status 0 and counts as final, which is why the 200 after it is not reached.
  const std::string far = "HTTP/1.1" + std::string(kStatusReadBytes, ' ') + "100 Continue\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    // Offsets count from the first byte fed, interim heads included. In "100 then 200" the interim
    // head takes 25 bytes and the final one 38, so the shown head runs from 25 to 63 and the body
    // starts there.
    size_t shown_at;
    std::optional<size_t> shown_end;
    uint16_t status;
    // Kept apart from shown_end because an interim head can be complete, and have an end, without
    // being the answer.
    bool final_seen;
    // Bytes it may hold: a few, unless the status lies far into a head.
    size_t held = 128;
  };
  const std::vector<Case> cases = {
      {"no interim head", ok + "ok", 0, ok.size(), 200, true},
      {"100 then 200", go_on + ok + "ok", go_on.size(), go_on.size() + ok.size(), 200, true},
      {"103, 100, then 200", hints + go_on + ok + "ok", hints.size() + go_on.size(),
       hints.size() + go_on.size() + ok.size(), 200, true},
      {"white space beyond ASCII", nbsp + ok, nbsp.size(), nbsp.size() + ok.size(), 200, true},
      {"101 upgrade", "HTTP/1.1 101 Switching\r\n\r\n" + go_on, 0, 26, 101, true},
      {"interim heads only", hints + go_on, hints.size(), hints.size() + go_on.size(), 100, false},
      {"final head cut short", go_on + "HTTP/1.1 500 Int", go_on.size(), std::nullopt, 500, false},
      {"long final head", go_on + big, go_on.size(), go_on.size() + big.size(), 200, true},
      {"status beyond the bytes read", far + ok, 0, far.size(), 0, true, 2 * kStatusReadBytes},
  };
  for (const auto& c : cases) {
    // Whole, cut once anywhere, and a byte at a time.
    std::vector<std::vector<std::string>> ways = {{c.bytes}};
    // Inputs of 400 bytes or more skip the single cuts, whose number and cost grow with the
    // length. They are still fed whole and byte by byte.
    for (size_t cut = 1; cut < c.bytes.size() && c.bytes.size() < 400; ++cut) {
      ways.push_back({c.bytes.substr(0, cut), c.bytes.substr(cut)});
    }
    ways.emplace_back();
    for (char ch : c.bytes) ways.back().emplace_back(1, ch);
    for (const auto& pieces : ways) {
      ResponseHeads heads;
      std::optional<size_t> end;
      // Only the last return value is kept, so feed has to go on reporting the end when body bytes
      // follow the final head.
      for (const auto& p : pieces) end = heads.feed(p);
      SCOPED_TRACE(c.name + ", in " + std::to_string(pieces.size()) + " pieces");
      EXPECT_EQ(heads.shown_at(), c.shown_at);
      EXPECT_EQ(heads.shown_end(), c.shown_end);
      EXPECT_EQ(heads.status(), c.status);
      EXPECT_EQ(end.has_value(), c.final_seen);
      if (c.final_seen) {
        EXPECT_EQ(end, c.shown_end);
      }
      // Looked at after the last piece. The final head of more than 10000 bytes has to stay under
      // 128 too, so heads cannot be stored whole.
      EXPECT_LE(heads.held_bytes(), c.held);
    }
  }
}

// A complete head is rebuilt with CR LF line ends and exactly one "Connection: close", placed
// where the first Connection header stood or else last; the body is copied byte for byte. The
// first line that is not empty is the request line and is kept even if it starts with
// "Connection:". A removed header takes its continuation lines along, since those starting with a
// blank or tab would otherwise attach to the header before them. Without a head end the bytes come
// back as they were.
TEST(ForceConnectionClose, Cases) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"keep-alive replaced in place",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAccept: */*\r\n\r\n"},
      {"two Connection headers become one at the first one's place",
       "GET / HTTP/1.1\r\nconnection: a\r\nHost: a\r\nCONNECTION: b\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: a\r\n\r\n"},
      {"none: appended as the last header", "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"body bytes follow unchanged, invalid UTF-8 included",
       "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\xFF\r\n\r\n",
       "POST / HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\xFF\r\n\r\n"},
      {"invalid head bytes become U+FFFD", "GET /\xFF HTTP/1.1\r\n\r\n",
       "GET /\uFFFD HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"a space before the colon is another header", "GET / HTTP/1.1\r\nConnection : x\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection : x\r\nConnection: close\r\n\r\n"},
      {"empty pieces skipped", "\r\nGET / HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"a request line that reads like a Connection header is kept",
       "Connection:GET / HTTP/1.1\r\nHost: a\r\n\r\nbody",
       "Connection:GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nbody"},
      {"so is one after an empty line, which servers skip",
       "\r\nconnection: x\r\nConnection: y\r\n\r\n",
       "connection: x\r\nConnection: close\r\n\r\n"},
      {"a bare LF ends a line, as servers read it", "GET / HTTP/1.1\nConnection: a\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"a head of bare LFs ends at its empty line; what follows is body",
       "GET / HTTP/1.1\nHost: a\nConnection: keep-alive\n\nGET /b HTTP/1.1\nHost: b\n\n",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\nHost: b\n\n"},
      {"Connection hidden behind a bare LF inside a CR LF line",
       "GET / HTTP/1.1\r\nX: y\nConnection: keep-alive\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.1\r\nX: y\r\nConnection: close\r\nHost: a\r\n\r\n"},
      {"continuation lines of a Connection header go with it",
       "GET / HTTP/1.1\r\nConnection: close,\r\n keep-alive\r\n\tx\r\nA: b\r\n c\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nA: b\r\n c\r\n\r\n"},
      {"no head end: unchanged", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(force_connection_close(c.bytes), c.expected) << c.name;
}

// The lines of a parsed head (split at LF, one CR before each LF removed).
std::vector<std::string> head_lines(std::string_view bytes) {
  RequestHead head;
  std::vector<std::string> lines;
  // Lines are copied into strings because the views may point into head, which is gone on return.
  // Bytes without a complete head give an empty list.
  if (head.parse(bytes)) head.for_each_line([&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

// A head made of a request line and `lines`.
std::string head_of(const std::vector<std::string>& lines) {
  std::string bytes = "GET / HTTP/1.1\r\n";
  for (const auto& l : lines) bytes += l + "\r\n";
  return bytes + "\r\n";
}

// Two empty strings close the list: one is the empty line that ends the head, the other is what
// remains after its LF. The body yields no lines, and of the two CRs after "b" one stays.
TEST(HeadLines, SplitsAtLfAndDropsOneCr) {
  EXPECT_EQ(head_lines("GET / HTTP/1.1\r\nA: b\r\r\nC\nD: \xFF\r\n\r\nbody\r\n"),
            (std::vector<std::string>{"GET / HTTP/1.1", "A: b\r", "C", "D: \uFFFD", "", ""}));
}

// The length includes the empty line, so it is also the offset of the body: 14 bytes of request
// line plus CR LF CR LF make 18, and with bare LFs 16. Some line end has to come before the empty
// line, so a leading CR LF alone does not end a head; "\r\n\r\n" has length 4.
TEST(HeadLength, EndsAtTheFirstEmptyLineWithOrWithoutCr) {
  struct Case {
    std::string bytes;
    std::optional<size_t> expected;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\n\nbody", 16},
      {"GET / HTTP/1.1\r\n\nbody", 17},
      {"GET / HTTP/1.1\n\r\nbody", 17},
      {"\r\n\r\n", 4},
      {"GET / HTTP/1.1\r\n\r\r\n", std::nullopt},  // "\r" is a line, not an empty one
      {"GET / HTTP/1.1\r\nA: b\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(head_length(c.bytes), c.expected) << c.bytes;
}

// Fed in any pieces, the scanner finds the end where the whole bytes have it.
TEST(HeadEndScanner, AgreesWithTheWholeBytesWhateverThePieces) {
  // The inputs cover CR LF, bare LF, both mixed with more line ends after the head, and a head
  // that stops one LF short of its end.
  const std::vector<std::string> inputs = {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", "A\nB\n\nC",
                                           "A\r\nB\n\r\n\r\n", "no end\r\n\r"};
  for (const auto& in : inputs) {
    for (size_t step = 1; step <= in.size(); ++step) {
      HeadEndScanner scanner;
      std::optional<size_t> found;
      // substr shortens the last piece when step does not divide the length. As found is
      // overwritten each time, an end found early has to be returned again by later calls.
      for (size_t at = 0; at < in.size(); at += step) found = scanner.feed(in.substr(at, step));
      EXPECT_EQ(found, head_length(in)) << in << " step " << step;
      // The count goes on past the head end, so it equals the whole input and not the head length.
      EXPECT_EQ(scanner.fed(), in.size());
    }
  }
}

// The name matches in any letter case but has to start the line and touch the colon. Blanks and
// tabs around the value are cut and its letter case and port are kept. An empty value is a result
// of its own, different from a missing header, and the first of two Host lines wins.
TEST(HostHeader, Cases) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {{"GET / HTTP/1.1", "Host: app.localhost"}, "app.localhost"},
      {{"GET / HTTP/1.1", "HOST: App.localhost:8080"}, "App.localhost:8080"},
      {{"GET / HTTP/1.1", "hOsT:\t a \t"}, "a"},
      {{"GET / HTTP/1.1", "Host:"}, ""},
      {{"GET / HTTP/1.1", "Host : app.localhost"}, std::nullopt},
      {{"GET / HTTP/1.1", " Host: app.localhost"}, std::nullopt},
      {{"GET / HTTP/1.1", "X-Host: app.localhost"}, std::nullopt},
      {{"GET / HTTP/1.1", "Host app.localhost"}, std::nullopt},
      {{"GET / HTTP/1.1", "Host: first", "Host: second"}, "first"},
  };
  for (const auto& c : cases) {
    // head_of writes its own request line, so the one in the table is left out here.
    std::string bytes = head_of(std::vector<std::string>(c.lines.begin() + 1, c.lines.end()));
    RequestHead head;
    ASSERT_TRUE(head.parse(bytes));
    auto host = head.host();
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.expected) << c.lines[1];
  }
}

// Only A to Z are lowered. The two bytes of a capital E with acute stay as they are, so names that
// differ in such letters keep different keys. A host that is only a port gives an empty key.
TEST(HostKey, CutsAtColonAndLowersAscii) {
  EXPECT_EQ(host_key("App.localhost:8080"), "app.localhost");
  EXPECT_EQ(host_key("APP.LOCALHOST"), "app.localhost");
  EXPECT_EQ(host_key(":80"), "");
  EXPECT_EQ(host_key("\xC3\x89x.localhost"), "\xC3\x89x.localhost");
}

// Either an Upgrade header, whatever its value, or the word upgrade in a Connection list is
// enough. The list is split at commas, and each item is trimmed and compared as a whole without
// regard to case: "keep-alive ,  upgrade  " matches, but "keep-alive upgrade" is one item and does
// not.
TEST(IsUpgrade, Cases) {
  struct Case {
    std::string line;
    bool expected;
  };
  std::vector<Case> cases = {
      {"Upgrade: websocket", true},
      {"UPGRADE:", true},
      {"Connection: Upgrade", true},
      {"connection: keep-alive, UpGrade", true},
      {"Connection: keep-alive ,  upgrade  ", true},
      {"Connection: keep-alive", false},
      {"Connection: upgraded", false},
      {"Connection: keep-alive upgrade", false},
      {"X-Upgrade: websocket", false},
      {"Upgrade : websocket", false},
      {"upgrade", false},
  };
  for (const auto& c : cases) {
    std::string bytes = head_of({c.line});
    RequestHead head;
    ASSERT_TRUE(head.parse(bytes));
    EXPECT_EQ(head.is_upgrade(), c.expected) << c.line;
  }
}

// The body gets a closing LF, which the length includes: 19 characters of message give 20. In the
// second check the one accented letter is two bytes in UTF-8, so with the LF the length is 3.
TEST(ResponseText, ExactBytes) {
  EXPECT_EQ(response_text(400, "Bad Request", "Missing Host header"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\nMissing Host header\n");
  // The length counts bytes, not characters.
  EXPECT_NE(response_text(502, "Bad Gateway", "\u00e9").find("Content-Length: 3\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace proxy
