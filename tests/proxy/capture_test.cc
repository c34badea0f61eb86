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
  Capture capture("HTTP/1.1 20");
  capture.append("4 No Content\r\n\r\n");
  EXPECT_EQ(capture.status(), 204);
  EXPECT_EQ(Capture().status(), 0);
}

}  // namespace
}  // namespace proxy
