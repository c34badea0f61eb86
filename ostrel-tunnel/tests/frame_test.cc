// The relay frame codec against byte fixtures: every kind byte for byte,
// every error text, and the limits.
#include "shared/frame.h"

#include <gtest/gtest.h>

#include <asio/ssl/error.hpp>

#include "memory_stream.h"

namespace sh = ostrel_tunnel_shared;
using ostrel_tunnel_test::MemoryStream;

namespace {

// Spaces may stand between bytes but not inside one, since two digits are taken at a time: "0003
// 74" gives 00 03 74. std::stoi throws on text that starts with no hex digit, so a mistyped
// fixture mostly fails the test instead of passing unseen.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Reads one frame from `input`; also reports how many bytes were consumed.
struct ReadOutcome {
  sh::Result<std::optional<sh::Frame>> frame;
  size_t consumed;
};
// `chunk` limits how much one read may hand over, and `end` is the error the stream gives once
// `input` is used up. io.run() returns only when the coroutine is finished, so f.get() never
// waits, and `consumed` is the final count.
ReadOutcome read_one(std::string input, size_t chunk = SIZE_MAX,
                     std::error_code end = asio::error::eof) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input), chunk, end);
  auto f = asio::co_spawn(io, sh::Frame::read(stream), asio::use_future);
  io.run();
  return {f.get(), stream.consumed()};
}

struct WriteOutcome {
  sh::Result<void> result;
  std::string bytes;
};
// The written bytes come back even when the write fails, so a test can check that a refused frame
// left nothing on the stream.
WriteOutcome write_one(const sh::Frame& frame) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), "");
  auto f = asio::co_spawn(io, sh::Frame::write(frame, stream), asio::use_future);
  io.run();
  return {f.get(), stream.written()};
}

// The tables pass temporary strings, which are gone before the frames are used, so each payload
// needs its own copy.
sh::Bytes bytes(std::string_view s) {
  return sh::Bytes::copy_of(s);
}

}  // namespace

TEST(FrameCodec, EveryKindRoundTripsByteForByte) {
  struct Case {
    sh::Frame frame;
    std::string wire;
  };
  // Each wire text is a tag byte, a four-byte big-endian payload length, then the payload. A
  // string carries a two-byte count, so Hello with "" and "tok" has 2 + 2 + 3 = 7 payload bytes.
  // Data has no count of its own: its bytes are whatever follows the eight-byte id, so "hi" makes
  // 8 + 2 = 10, or 0a.
  const std::vector<Case> cases = {
      {sh::Hello{"", "tok"}, "01 00000007 0000 0003 746f6b"},
      {sh::Hello{"abc", "t"}, "01 00000008 0003 616263 0001 74"},
      {sh::Ready{"https://a.b/"}, "02 0000000e 000c 68747470733a2f2f612e622f"},
      {sh::Rejected{"no"}, "03 00000004 0002 6e6f"},
      {sh::Open{0x0102030405060708}, "04 00000008 0102030405060708"},
      {sh::Data{1, bytes("hi")}, "05 0000000a 0000000000000001 6869"},
      {sh::Data{2, bytes("")}, "05 00000008 0000000000000002"},
      {sh::Close{3}, "06 00000008 0000000000000003"},
      {sh::Reset{0xffffffffffffffff}, "07 00000008 ffffffffffffffff"},
      {sh::Ping{}, "08 00000000"},
      {sh::Pong{}, "09 00000000"},
  };
  std::string all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto written = write_one(c.frame);
    ASSERT_TRUE(written.result) << written.result.error();
    EXPECT_EQ(written.bytes, unhex(c.wire));
    // Split reads (one byte at a time) must not matter.
    auto read = read_one(unhex(c.wire), 1);
    ASSERT_TRUE(read.frame) << read.frame.error();
    // A read has three outcomes: an error, a success without a frame (the stream ended between
    // frames), and a frame. The assertion before this one rules out the first, this one the
    // second.
    ASSERT_TRUE(*read.frame);
    EXPECT_EQ(**read.frame, c.frame);
    all += unhex(c.wire);
  }
  // Back to back on one stream, then a clean end at a frame boundary.
  asio::io_context io;
  MemoryStream stream(io.get_executor(), all);
  // The closure itself is handed to co_spawn, which keeps it alive while the coroutine runs, so
  // capturing by reference works here. `stream` outlives io.run().
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<sh::Frame>> {
        std::vector<sh::Frame> out;
        for (;;) {
          auto r = co_await sh::Frame::read(stream);
          // An error and a clean end both leave the loop; a frame that failed to decode would show
          // up in the size check below.
          if (!r || !*r) break;
          out.push_back(**r);
        }
        co_return out;
      },
      asio::use_future);
  io.run();
  auto frames = f.get();
  ASSERT_EQ(frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(frames[i], cases[i].frame);
}

TEST(FrameCodec, MalformedInputGivesItsErrorText) {
  // The count 0x2001 is 8193, one more than a string may have. With its two count bytes the
  // payload is 8195, or 0x2003, well under the frame limit, so it is the string check that refuses
  // it.
  const std::string big_count_string = "2001" + std::string(8193 * 2, '6');  // 8193 bytes 'f'
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    size_t consumed;  // how far the reader went
  };
  // `consumed` shows when each check happens. A length of 0x10001, one over the limit, is refused
  // after the five header bytes, with no payload read. An unknown tag is refused only after its
  // payload: 5 + 3 = 8 for tag 0, which leaves the Ping behind it unread. An end inside the header
  // and one inside the payload have different texts.
  const std::vector<Case> cases = {
      {"length over the limit", unhex("05 00010001") + std::string(100, 'x'), "oversized frame", 5},
      {"tag 0", unhex("00 00000003 616263 08 00000000"), "unknown frame", 8},
      {"tag 10", unhex("0a 00000001 61"), "unknown frame", 6},
      {"one header byte", unhex("01"), "unexpected end of file", 1},
      {"four header bytes", unhex("01 000000"), "unexpected end of file", 4},
      {"end inside the payload", unhex("04 00000008 0102"), "early eof", 7},
      {"Open of 7 bytes", unhex("04 00000007 01020304050607"), "truncated u64", 12},
      {"Data of 3 bytes", unhex("05 00000003 010203"), "truncated u64", 8},
      {"string of one byte", unhex("02 00000001 00"), "truncated string", 6},
      {"string count past the payload", unhex("02 00000004 0005 6162"), "invalid string", 9},
      {"string of 8193 bytes", unhex("02 00002003 " + big_count_string), "invalid string",
       5 + 8195},
      {"string not UTF-8", unhex("03 00000004 0002 61ff"), "invalid UTF-8 at byte 1 of the string",
       9},
      {"surrogate in a string", unhex("02 00000005 0003 eda080"),
       "invalid UTF-8 at byte 0 of the string", 10},
      {"Hello without its token", unhex("01 00000003 0001 61"), "truncated string", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_one(c.input);
    ASSERT_FALSE(r.frame);
    EXPECT_EQ(r.frame.error(), c.error);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

TEST(FrameCodec, StreamEndsAndErrors) {
  // A clean end, also by a TLS peer that skipped its closing alert.
  for (auto end :
       {std::error_code(asio::error::eof), std::error_code(asio::ssl::error::stream_truncated)}) {
    auto r = read_one("", SIZE_MAX, end);
    ASSERT_TRUE(r.frame);
    EXPECT_FALSE(*r.frame);
  }
  // Three of the five header bytes have arrived, so the same truncation that counts as a clean end
  // between frames is now an error, with the text a plain end of file gives.
  auto truncated = read_one(unhex("09 0000"), SIZE_MAX, asio::ssl::error::stream_truncated);
  EXPECT_EQ(truncated.frame.error(), "unexpected end of file");
  // Any other stream error comes back unchanged, at any point of the frame.
  auto reset = std::error_code(asio::error::connection_reset);
  // Unlike an end of file, a connection reset is an error even before the first byte of a frame.
  // The number in the text is Linux's errno.
  EXPECT_EQ(read_one("", SIZE_MAX, reset).frame.error(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(read_one(unhex("04 00000008 01"), SIZE_MAX, reset).frame.error(),
            "Connection reset by peer (os error 104)");
}

TEST(FrameCodec, AcceptedEdges) {
  // Unused payload bytes are ignored.
  auto open = read_one(unhex("04 0000000c 0000000000000007 aabbccdd"));
  ASSERT_TRUE(open.frame);
  EXPECT_EQ(**open.frame, sh::Frame(sh::Open{7}));
  auto ping = read_one(unhex("08 00000002 abcd"));
  ASSERT_TRUE(ping.frame);
  EXPECT_EQ(**ping.frame, sh::Frame(sh::Ping{}));
  auto pong = read_one(unhex("09 00000001 00"));
  EXPECT_EQ(**pong.frame, sh::Frame(sh::Pong{}));

  // The largest payload: Data with 65528 bytes, both ways.
  sh::Frame largest = sh::Data{9, bytes(std::string(sh::kMaxData, 'z'))};
  auto w = write_one(largest);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.bytes.size(), 5 + sh::kMaxPayload);
  EXPECT_EQ(w.bytes.substr(0, 13), unhex("05 00010000 0000000000000009"));
  auto r = read_one(w.bytes, 1000);
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(**r.frame, largest);

  // A string of exactly 8192 bytes.
  sh::Frame ready = sh::Ready{std::string(sh::kMaxString, 'u')};
  auto wr = write_one(ready);
  ASSERT_TRUE(wr.result);
  EXPECT_EQ(**read_one(wr.bytes).frame, ready);
}

TEST(FrameCodec, WriteRefusesWhatCannotBeEncoded) {
  struct Case {
    sh::Frame frame;
    std::string error;
  };
  // Each limit is passed in each field it guards; Hello appears twice so that both of its strings
  // are checked.
  const std::vector<Case> cases = {
      {sh::Data{1, bytes(std::string(sh::kMaxData + 1, 'a'))}, "oversized frame"},
      {sh::Hello{std::string(8193, 'l'), "t"}, "string too large"},
      {sh::Hello{"l", std::string(8193, 't')}, "string too large"},
      {sh::Ready{std::string(8193, 'u')}, "string too large"},
      {sh::Rejected{std::string(10000, 'r')}, "string too large"},
  };
  for (const auto& c : cases) {
    auto w = write_one(c.frame);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error(), c.error);
    // A header sent before the refusal would make the peer take the next frame's bytes for the
    // missing payload.
    EXPECT_EQ(w.bytes, "") << "nothing may reach the stream";
  }
}

TEST(FrameCodec, StringHelpers) {
  // The byte already present tells appending apart from overwriting.
  std::vector<uint8_t> buf = {7};
  auto too_large = sh::put_str(buf, std::string(8193, 'x'));
  EXPECT_EQ(too_large.error(), "string too large");
  EXPECT_EQ(buf, std::vector<uint8_t>{7}) << "a failed put leaves the buffer unchanged";
  // The count is in bytes, not characters: é takes two in UTF-8, so this string counts as 6.
  ASSERT_TRUE(sh::put_str(buf, "héllo"));
  ASSERT_TRUE(sh::put_str(buf, ""));
  // Taken only after the last put, because a growing vector may move its bytes and leave the span
  // dangling.
  std::span<const uint8_t> cur(buf);
  cur = cur.subspan(1);
  // Each get moves `cur` past what it took, so the reads must follow the order of the puts. The
  // empty string still uses its two count bytes.
  EXPECT_EQ(*sh::get_str(cur), "héllo");
  EXPECT_EQ(*sh::get_str(cur), "");
  EXPECT_TRUE(cur.empty());
  EXPECT_EQ(sh::get_str(cur).error(), "truncated string");

  // The first eight bytes are the big-endian number 0x102; the ninth is left over and too short
  // for another.
  std::vector<uint8_t> id = {0, 0, 0, 0, 0, 0, 1, 2, 3};
  std::span<const uint8_t> c2(id);
  EXPECT_EQ(*sh::get_u64(c2), 0x102u);
  EXPECT_EQ(c2.size(), 1u) << "the cursor moves past what was taken";
  EXPECT_EQ(sh::get_u64(c2).error(), "truncated u64");
}

TEST(FrameCodec, DataWithItsHeaderInFrontIsWrittenFromItsOwnBuffer) {
  // A buffer laid out as a reader of local data fills it: room for the
  // header, then the bytes; what is in the room decides whether the frame
  // can go out in place. Every case must write the same wire bytes.
  const std::string data = "stream bytes";
  struct Case {
    const char* name;
    size_t room;
    uint64_t head_id;  // the id written into the room
    size_t head_n;     // the length written into the room
    bool in_place;
  };
  // A frame goes out in place only if the 13 bytes right before its data are exactly its own
  // header. The stale headers differ in one field each: id 8 instead of 7, or a length made for 13
  // data bytes instead of 12. Extra room in front does no harm, as the header sits against the
  // data.
  const std::vector<Case> cases = {
      {"header of this frame", sh::kDataHead, 7, data.size(), true},
      {"more room than a header", sh::kDataHead + 5, 7, data.size(), true},
      {"header of another stream", sh::kDataHead, 8, data.size(), false},
      {"header of another length", sh::kDataHead, 7, data.size() + 1, false},
      {"room too small", sh::kDataHead - 1, 7, data.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = std::make_shared<std::vector<uint8_t>>(c.room + data.size());
    std::memcpy(buf->data() + c.room, data.data(), data.size());
    // With only 12 bytes of room the header would start before the buffer.
    if (c.room >= sh::kDataHead) {
      sh::put_data_head(buf->data() + c.room - sh::kDataHead, c.head_id, c.head_n);
    }
    sh::Data d{7, sh::Bytes(buf, c.room, data.size())};
    auto whole = sh::in_place(d);
    EXPECT_EQ(!whole.empty(), c.in_place);
    if (c.in_place) {
      // Equal addresses prove that the span views the buffer itself and not a copy.
      EXPECT_EQ(whole.data(), buf->data() + c.room - sh::kDataHead);
      EXPECT_EQ(whole.size(), sh::kDataHead + data.size());
    }
    auto written = write_one(d);
    ASSERT_TRUE(written.result);
    // The length is 8 + 12 = 20, or 0x14. A stale header in the room must not reach the wire.
    EXPECT_EQ(written.bytes, unhex("05 00000014 0000000000000007") + data);
  }
}

TEST(FrameCodec, EncodeToAppendsOrLeavesTheBufferAlone) {
  std::vector<uint8_t> out = {0xaa};
  ASSERT_TRUE(sh::Frame(sh::Close{3}).encode_to(out));
  ASSERT_TRUE(sh::Frame(sh::Ping{}).encode_to(out));
  EXPECT_EQ(std::string(out.begin(), out.end()),
            unhex("aa 06 00000008 0000000000000003 08 00000000"));
  // Both refused frames go to the same buffer, so the one size check at the end covers them: 1
  // byte from the start, 13 for Close and 5 for Ping.
  auto failed = sh::Frame(sh::Ready{std::string(8193, 'u')}).encode_to(out);
  EXPECT_EQ(failed.error(), "string too large");
  auto oversized = sh::Frame(sh::Data{1, bytes(std::string(sh::kMaxData + 1, 'a'))}).encode_to(out);
  EXPECT_EQ(oversized.error(), "oversized frame");
  EXPECT_EQ(out.size(), 1u + 13 + 5) << "a failed encoding appends nothing";
}

TEST(FrameCodec, PooledPayloadsAreUsedAgainOnceNoFrameHoldsThem) {
  const std::string big = unhex("05 00002008 0000000000000001") + std::string(8192, 'a');
  const std::string shorter = unhex("05 00001808 0000000000000002") + std::string(6144, 'b');
  const std::string small = unhex("05 0000000a 0000000000000003 6869");
  asio::io_context io;
  // The third frame needs 8192 bytes where the second had 6144, so a reused buffer must also serve
  // a longer payload than its last.
  MemoryStream stream(io.get_executor(), big + shorter + big + small);
  sh::PayloadPool pool;
  std::vector<const uint8_t*> at;  // where each frame's bytes were read to
  // This closure is called at once and destroyed at the end of the statement, before io.run() runs
  // the coroutine. What the body needs is therefore passed as parameters, which live in the
  // coroutine's frame; captures would dangle.
  auto frames = asio::co_spawn(
      io,
      [](MemoryStream& s, sh::PayloadPool& p,
         std::vector<const uint8_t*>& at) -> asio::awaitable<std::vector<sh::Frame>> {
        std::vector<sh::Frame> out;
        for (;;) {
          sh::PayloadPool* pool = &p;
          auto r = co_await sh::Frame::read(s, pool);
          if (!r || !*r) break;
          at.push_back((*r)->get_if<sh::Data>()->bytes.data());
          out.push_back(std::move(**r));
          // Only the second frame is let go before the next read.
          if (out.size() == 2) out.back() = sh::Ping{};
        }
        co_return out;
      }(stream, pool, at),
      asio::use_future);
  io.run();
  auto got = frames.get();
  ASSERT_EQ(got.size(), 4u);
  // The first frame was held through all later reads, so its bytes must still be intact.
  EXPECT_EQ(got[0].get_if<sh::Data>()->bytes.view(), std::string(8192, 'a'));
  EXPECT_EQ(got[2].get_if<sh::Data>()->bytes.view(), std::string(8192, 'a'))
      << "a buffer used again takes the new length";
  EXPECT_EQ(got[3].get_if<sh::Data>()->bytes.view(), "hi");
  // The second frame's bytes are gone by now; its address is only compared, not read through.
  EXPECT_EQ(at[2], at[1]) << "the third frame reuses the second's buffer";
  EXPECT_NE(at[2], at[0]) << "never a buffer that a frame still holds";
}
