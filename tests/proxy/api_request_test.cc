#include "proxy/api_request.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

// Feeds `bytes` in chunks of `chunk` bytes, then the end of the stream.
ApiRequestReader::Outcome read_all(std::string_view bytes, size_t chunk, ApiLimits limits = {}) {
  ApiRequestReader reader(limits);
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    if (auto r = reader.add(bytes.substr(i, chunk))) return *r;
  }
  return reader.add("").value();
}

TEST(ApiRequestReader, ReadsMethodPathAndBody) {
  struct Case {
    std::string raw;
    std::string method, path;
    std::string body;           // all bytes in one read
    std::string body_bytewise;  // one byte per read
  };
  const std::vector<Case> cases = {
      {"GET /routes HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/routes", "", ""},
      {"POST /routes HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/routes", "hello",
       "hello"},
      // Bytes beyond the content length that came in the same read are part of the body.
      {"POST /routes HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", "POST", "/routes", "hello", "he"},
      // No Content-Length: whatever arrived with the head.
      {"POST /routes HTTP/1.1\r\n\r\n{}", "POST", "/routes", "{}", ""},
      // The first Content-Length line decides, its name in any case, "+" allowed.
      {"POST / X\r\ncontent-LENGTH: +3\r\nContent-Length: 1\r\n\r\nabc", "POST", "/", "abc", "abc"},
      // A value that does not read means no content length.
      {"POST / X\r\nContent-Length: 3x\r\n\r\nab", "POST", "/", "ab", ""},
      // The stream ends early: the request goes on with what arrived.
      {"POST / X\r\nContent-Length: 10\r\n\r\nab", "POST", "/", "ab", "ab"},
      // Method and path are the first two words; any white space separates them.
      {"get\t/routes?x=1  extra words\r\n\r\n", "get", "/routes?x=1", "", ""},
      {"GET /a\xff HTTP/1.1\r\n\r\n", "GET", "/a\xef\xbf\xbd", "", ""},
      // The body is raw bytes.
      {"POST / X\r\nContent-Length: 4\r\n\r\n\r\n\xff\xfe", "POST", "/", "\r\n\xff\xfe",
       "\r\n\xff\xfe"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{1024}}) {
      auto r = read_all(c.raw, chunk);
      ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error();
      EXPECT_EQ(r->method, c.method) << c.raw;
      EXPECT_EQ(r->path, c.path) << c.raw;
      EXPECT_EQ(r->body, chunk == 1 ? c.body_bytewise : c.body) << c.raw << " chunk " << chunk;
    }
  }
}

TEST(ApiRequestReader, CompletesWithoutWaitingForTheEndOfStream) {
  ApiRequestReader reader;
  EXPECT_FALSE(reader.add("POST /routes HTTP/1.1\r\nContent-Length: 4\r\n").has_value());
  EXPECT_FALSE(reader.add("\r\n").has_value());
  EXPECT_FALSE(reader.add("ab").has_value());
  auto done = reader.add("cd");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value().body, "abcd");
}

TEST(ApiRequestReader, Refusals) {
  ApiLimits small{64, 16};
  struct Case {
    std::string raw;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", kIncompleteRequest},
      {"GET /routes HTTP/1.1\r\nHost: x\r\n", kIncompleteRequest},
      {"GET\r\n\r\n", kInvalidRequestLine},
      {"\r\n\r\n", kInvalidRequestLine},
      {std::string(65, 'a'), kHeadersTooLarge},
      // The head ends, but more than the limit was received with it.
      {"GET / X\r\n\r\n" + std::string(60, 'b'), kHeadersTooLarge},
      {"POST / X\r\nContent-Length: 17\r\n\r\n", kBodyTooLarge},
      // A length near the top of the range is refused, not added up.
      {"POST / X\r\nContent-Length: 18446744073709551615\r\n\r\n", kBodyTooLarge},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.raw, 1024, small);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error(), c.error) << c.raw;
  }
  // Exactly at the limits is accepted.
  std::string head = "POST / X\r\nContent-Length: 16\r\n\r\n";
  auto ok = read_all(head + std::string(16, 'x'), 1024, ApiLimits{head.size() + 16, 16});
  EXPECT_TRUE(ok.has_value());
}

TEST(ApiRequestReader, DesignedHeadLimit) {
  // More than 1,048,576 bytes without the end of the head.
  ApiRequestReader reader;
  std::string chunk(1024, 'a');
  std::optional<ApiRequestReader::Outcome> r;
  size_t sent = 0;
  while (!r && sent <= 2'000'000) {
    r = reader.add(chunk);
    sent += chunk.size();
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), kHeadersTooLarge);
  EXPECT_EQ(sent, 1'048'576u + 1024u);
}

TEST(HeaderLines, NamesAsSentValuesTrimmed) {
  auto h = parse_header_lines("GET / X\r\nHost:  a:1 \r\nX-Empty:\r\n Origin : o\nNoColon\r\n\r\n");
  ASSERT_EQ(h.size(), 3u);  // lines without a colon are left out
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Host", "a:1"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Empty", ""}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{" Origin ", "o"}));
  EXPECT_EQ(content_length(h), std::nullopt);
}

}  // namespace
}  // namespace proxy
