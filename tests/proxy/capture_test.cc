#include "proxy/capture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace proxy {
namespace {

TEST(Capture, KeepsAtMostTheLimit) {
  struct Case {
    std::string name;
    std::string initial;
    std::vector<size_t> appends;
    size_t expected_size;
    bool room_after_last;
  };
  const size_t limit = kCaptureLimitBytes;
  std::vector<Case> cases = {
      {"small appends", "", {10, 20}, 30, true},
      {"append that crosses the limit is cut", "", {limit - 5, 10}, limit, false},
      {"exactly the limit leaves no room", "", {limit}, limit, false},
      {"full capture ignores more", "", {limit, 1}, limit, false},
      {"initial bytes beyond the limit are kept whole",
       std::string(limit + 7, 'i'),
       {5},
       limit + 7,
       false},
      {"initial bytes count towards the limit", std::string(limit - 3, 'i'), {5}, limit, false},
  };
  for (const auto& c : cases) {
    Capture capture(c.initial);
    bool room = true;
    char fill = 'a';
    std::string expected = c.initial;
    for (size_t n : c.appends) {
      std::string bytes(n, fill++);
      room = capture.append(bytes);
      if (expected.size() < limit) expected += bytes.substr(0, limit - expected.size());
    }
    EXPECT_EQ(room, c.room_after_last) << c.name;
    EXPECT_EQ(capture.size(), c.expected_size) << c.name;
    EXPECT_EQ(expected.size(), c.expected_size) << c.name;
    // The record sees exactly what it would see of all the captured bytes.
    EXPECT_EQ(capture.message(), split_message(expected)) << c.name;
  }
}

// Whatever the pieces, a capture gives the record the view of the whole
// bytes while holding only the head's start and the body preview.
TEST(Capture, AnyPiecesGiveTheViewOfTheWholeBytes) {
  const std::string body(40000, 'b');
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"short head", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" + body},
      {"head ending just past the shown part",
       "GET / HTTP/1.1\r\nX: " + std::string(kHeaderTextBytes - 20, 'x') + "\r\n\r\n" + body},
      {"head of a mebibyte",
       "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n" + body},
      {"bare LF head", "HTTP/1.1 204 No Content\nA: b\n\n" + body},
      {"no head end", std::string(70000, 'h')},
      {"invalid UTF-8 cut in the middle",
       "H\r\n\r\n" + std::string(kBodyPreviewBytes - 1, 'a') + "\xC3\xA9" + body},
  };
  std::mt19937 random(7);
  for (const auto& [name, bytes] : messages) {
    const MessageText expected = split_message(bytes);
    for (int round = 0; round < 5; ++round) {
      size_t first = random() % 64;
      Capture capture(std::string_view(bytes).substr(0, first), kNoCaptureLimit);
      for (size_t at = first; at < bytes.size();) {
        size_t n = 1 + random() % (round == 0 ? 7 : 20000);
        capture.append(std::string_view(bytes).substr(at, n));
        at += n;
      }
      EXPECT_EQ(capture.size(), bytes.size()) << name;
      EXPECT_EQ(capture.message(), expected) << name;
      EXPECT_LE(capture.held_bytes(), 4 * (kHeaderTextBytes + kBodyPreviewBytes)) << name;
    }
  }
}

TEST(Capture, HeadersBeyondTheBoundAreCutAndSaySo) {
  std::string head = "GET / HTTP/1.1\r\nCookie: " + std::string(30000, 'c') + "\r\n\r\n";
  auto [headers, body] = split_message(head + "body");
  const std::string note =
      "\n\u2026 [" + std::to_string(head.size() - kHeaderTextBytes) + " more bytes truncated]";
  ASSERT_GT(headers.size(), note.size());
  EXPECT_EQ(headers.substr(headers.size() - note.size()), note);
  EXPECT_EQ(headers.substr(0, 24), "GET / HTTP/1.1\nCookie: c");
  EXPECT_LE(headers.size(), kHeaderTextBytes + note.size());
  EXPECT_EQ(body, "body");
}

TEST(Capture, StatusOfTheCapturedResponse) {
  Capture capture = Capture::response("HTTP/1.1 20");
  capture.append("4 No Content\r\n\r\n");
  EXPECT_EQ(capture.status(), 204);
  EXPECT_EQ(Capture::response().status(), 0);
}

// A head of `size` bytes with status 103 (size > 40).
std::string early_hints(size_t size) {
  const std::string start = "HTTP/1.1 103 Early Hints\r\nLink: ";
  return start + std::string(size - start.size() - 4, 'l') + "\r\n\r\n";
}

std::string cut_note(size_t more) {
  return "\n\u2026 [" + std::to_string(more) + " more bytes truncated]";
}

// A response shows its final head: its status, its header text and the body
// after it, whatever interim heads came first and however the bytes arrive.
TEST(Capture, AResponseShowsItsFinalHead) {
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string failed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops";
  const std::string big_final = "HTTP/1.1 200 OK\r\nX: " + std::string(1000, 'x') + "\r\n\r\nok";
  const size_t big_final_head = big_final.size() - 2;
  struct Case {
    std::string name;
    std::string bytes;
    uint16_t status;
    std::string headers, body;
  };
  const std::vector<Case> cases = {
      {"100 then 200", go_on + ok, 200, "HTTP/1.1 200 OK\nContent-Length: 2", "ok"},
      {"102 then 500", "HTTP/1.1 102 Processing\r\n\r\n" + failed, 500,
       "HTTP/1.1 500 Internal Server Error\nContent-Length: 4", "oops"},
      {"103 then 100 then 200", early_hints(80) + go_on + ok, 200,
       "HTTP/1.1 200 OK\nContent-Length: 2", "ok"},
      {"101 upgrade untouched",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + go_on + "frame", 101,
       "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket", go_on + "frame"},
      {"ended after interim heads", early_hints(80) + go_on, 100, "HTTP/1.1 100 Continue", ""},
      {"ended inside the final head", go_on + "HTTP/1.1 200 OK\r\nContent-Ty", 200,
       "HTTP/1.1 200 OK\nContent-Ty", ""},
      // Interim heads count against the head bytes shown.
      {"interim heads past the shown bytes", early_hints(20000) + ok, 200, cut_note(ok.size() - 2),
       "ok"},
      {"final head across the shown bytes", early_hints(16000) + big_final, 200,
       "HTTP/1.1 200 OK\nX: " + std::string(kHeaderTextBytes - 16000 - 20, 'x') +
           cut_note(16000 + big_final_head - kHeaderTextBytes),
       "ok"},
      {"hundreds of interim heads",
       [&] {
         std::string many;
         for (int i = 0; i < 2000; ++i) many += early_hints(100);
         return many + ok;
       }(),
       200, cut_note(ok.size() - 2), "ok"},
  };
  std::mt19937 random(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_response(c.bytes), MessageText(c.headers, c.body));
    for (int round = 0; round < 5; ++round) {
      Capture capture = Capture::response();
      for (size_t at = 0; at < c.bytes.size();) {
        size_t n = 1 + random() % (round == 0 ? 3 : 5000);
        capture.append(std::string_view(c.bytes).substr(at, n));
        at += n;
      }
      EXPECT_EQ(capture.size(), c.bytes.size());
      EXPECT_EQ(capture.status(), c.status);
      EXPECT_EQ(capture.message(), MessageText(c.headers, c.body));
      EXPECT_LE(capture.held_bytes(), 4 * (kHeaderTextBytes + kBodyPreviewBytes));
    }
  }
}

// Interim heads past the capture's limit (here 30,000 "102 Processing"
// heads, 810,000 bytes) are followed, without being held, to the final
// head: the record shows its status, or the last interim status when the
// response ended before one, and no text of a head that lies past what was
// captured. Once the status is settled the capture holds all it shows.
TEST(Capture, AResponseShowsItsFinalStatusPastTheLimit) {
  std::string processing;
  for (int i = 0; i < 30000; ++i) processing += "HTTP/1.1 102 Processing\r\n\r\n";
  ASSERT_EQ(processing.size(), 810000u);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Interim heads of many header lines each: 2,000 heads of 40 lines.
  auto many_lines = [](const std::string& status_line, const std::string& line) {
    std::string head = status_line + "\r\n";
    for (int i = 0; i < 40; ++i) head += line + "\r\n";
    return head;
  };
  std::string continues, hints;
  for (int i = 0; i < 2000; ++i) {
    continues += many_lines("HTTP/1.1 100 Continue", "X-Progress: 0123456789") + "\r\n";
    hints += many_lines("HTTP/1.1 103 Early Hints", "Link: </style.css>; rel=preload") + "\r\n";
  }
  struct Case {
    std::string name;
    std::string bytes;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {"then 200", processing + ok, 200},
      {"then 200 whose status line comes in pieces", processing + ok, 200},
      {"then 404 whose head never ends", processing + "HTTP/1.1 404 Not Found\r\nX: y", 404},
      {"and no final head", processing, 102},
      {"then one 103", processing + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 103},
      {"100 heads of many lines, then 200", continues + ok, 200},
      {"103 heads of many lines, then 200", hints + ok, 200},
      {"103 heads of many lines, ending inside one",
       hints + many_lines("HTTP/1.1 103 Early Hints", "Link: </a>"), 103},
      {"100 heads, then 103 heads, then 200", continues + hints + ok, 200},
  };
  std::mt19937 random(13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture = Capture::response();
    bool needs_more = true;
    const size_t most = c.name.find("pieces") != std::string::npos ? 7 : 70000;
    for (size_t at = 0; at < c.bytes.size();) {
      const size_t n = 1 + random() % most;
      needs_more = capture.append(std::string_view(c.bytes).substr(at, n));
      at += n;
    }
    EXPECT_EQ(capture.status(), c.status);
    EXPECT_EQ(capture.size(), kCaptureLimitBytes);
    EXPECT_EQ(capture.message(), MessageText("", ""));
    // With a final status the rest need not pass by the capture.
    EXPECT_EQ(needs_more, c.status < 200 || c.status == 0);
    EXPECT_LE(capture.held_bytes(), 4 * (kHeaderTextBytes + kBodyPreviewBytes));
  }
}

// A request is shown as it came: a request line that reads like an interim
// status line is its head.
TEST(Capture, ARequestHasNoInterimHeads) {
  const std::string bytes = "M 100 X\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(split_message(bytes), MessageText("M 100 X", "GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace proxy
