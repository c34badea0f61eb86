// Frames gathered for one TLS flush: the pieces handed to the seal must
// carry exactly the frames' wire bytes in order; large Data frames whose
// header sits in front of their bytes go from their own buffer, and small
// frames share pieces. Frames gathered for one local write: runs of Data in
// queue order that stop at the first other frame.
#include "agent/frame_batch.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/error.hpp>
#include <cstring>

namespace sh = ostrel_tunnel_shared;
using ostrel_tunnel_agent::DataRun;
using ostrel_tunnel_agent::FrameBatch;

namespace {

// A Data frame as the local reader makes it: header, then the bytes, in one buffer.
sh::Frame framed(uint64_t id, size_t n, char fill) {
  auto buf = std::make_shared<std::vector<uint8_t>>(sh::kDataHead + n, uint8_t(fill));
  sh::put_data_head(buf->data(), id, n);
  return sh::Data{id, sh::Bytes(std::move(buf), sh::kDataHead, n)};
}

sh::Frame copied(uint64_t id, size_t n, char fill) {
  return sh::Data{id, sh::Bytes::copy_of(std::string(n, fill))};
}

struct Piece {
  const uint8_t* data;
  size_t size;
};

// Runs `frames` through a batch; returns the pieces (their bytes appended to `wire`).
std::vector<Piece> run(const std::vector<sh::Frame>& frames, std::string& wire) {
  std::vector<Piece> pieces;
  auto seal = [&](std::span<const uint8_t> p) {
    pieces.push_back({p.data(), p.size()});
    wire.append(reinterpret_cast<const char*>(p.data()), p.size());
    return std::error_code();
  };
  FrameBatch batch;
  for (const auto& f : frames) EXPECT_TRUE(batch.add(f, seal));
  EXPECT_TRUE(batch.finish(seal));
  EXPECT_EQ(batch.gathered(), 0u);
  return pieces;
}

std::string encoded(const std::vector<sh::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    auto e = f.encode();
    out.append(e->begin(), e->end());
  }
  return out;
}

const uint8_t* head_of(const sh::Frame& f) {
  return f.get_if<sh::Data>()->bytes.data() - sh::kDataHead;
}

}  // namespace

TEST(FrameBatch, PiecesKeepOrderAndBytes) {
  const std::vector<sh::Frame> frames = {
      sh::Ping{},           framed(1, 65523, 'a'),  // in place
      framed(2, 100, 'b'),                          // in place but small: gathered
      sh::Close{1},         copied(3, 10000, 'c'),  // no room for its header: gathered
      framed(4, 5000, 'd'),                         // in place
      sh::Pong{},
  };
  std::string wire;
  auto pieces = run(frames, wire);
  EXPECT_TRUE(wire == encoded(frames));
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].size, 5u);  // the Ping, sealed before the large frame
  EXPECT_EQ(pieces[1].data, head_of(frames[1])) << "sealed from the frame's own buffer";
  EXPECT_EQ(pieces[1].size, 65536u);
  EXPECT_EQ(pieces[2].size, 113u + 13 + 10013);
  EXPECT_EQ(pieces[3].data, head_of(frames[5]));
  EXPECT_EQ(pieces[4].size, 5u);  // the Pong, at the end
}

TEST(FrameBatch, SmallFramesShareRecordSizedPieces) {
  std::vector<sh::Frame> frames;
  for (uint64_t i = 0; i < 60; ++i)
    frames.push_back(i % 2 ? framed(i, 1000, 'x') : copied(i, 700, 'y'));
  std::string wire;
  auto pieces = run(frames, wire);
  EXPECT_TRUE(wire == encoded(frames));
  ASSERT_GE(pieces.size(), 2u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i].size, FrameBatch::kGather) << "piece " << i;
    EXPECT_LT(pieces[i].size, FrameBatch::kGather + 1013) << "piece " << i;
  }
}

TEST(FrameBatch, Failures) {
  FrameBatch batch;
  int seals = 0;
  auto ok = [&](std::span<const uint8_t>) {
    ++seals;
    return std::error_code();
  };
  ASSERT_TRUE(batch.add(sh::Ping{}, ok));
  // A frame that cannot be encoded adds nothing and leaves the batch usable.
  auto oversized = batch.add(copied(1, sh::kMaxData + 1, 'z'), ok);
  EXPECT_EQ(oversized.error(), "oversized frame");
  EXPECT_EQ(batch.gathered(), 5u);
  // The seal's failure comes back as its text.
  auto broken = [&](std::span<const uint8_t>) {
    ++seals;
    return std::error_code(asio::error::broken_pipe);
  };
  auto failed = batch.add(framed(2, 8000, 'q'), broken);
  EXPECT_EQ(failed.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(seals, 1) << "the gathered Ping was sealed first, and that failed";
}

TEST(DataRun, TakesWaitingDataInOrderUpToItsSizeAndStopsAtOtherFrames) {
  asio::io_context io;
  auto [tx, rx] = ostrel_tunnel_agent::make_queue<sh::Frame>(io.get_executor(), 64);
  // Data 1..11, Close, Data 12, Reset, Data 13.
  std::vector<sh::Frame> queued;
  for (uint64_t id = 1; id <= 11; ++id) queued.push_back(copied(id, id * 10, 'r'));
  queued.push_back(sh::Close{1});
  queued.push_back(copied(12, 5, 's'));
  queued.push_back(sh::Reset{2});
  queued.push_back(copied(13, 5, 't'));
  struct Run {
    std::vector<uint64_t> ids;
    uint8_t rest_tag;  // 0: none
  };
  const std::vector<Run> want = {
      {{1, 2, 3, 4}, 0}, {{5, 6, 7, 8}, 0}, {{9, 10, 11}, 6}, {{12}, 7}, {{13}, 0}};
  // Named: the coroutine refers to the closure until io.run() has ended.
  auto take_runs = [&]() -> asio::awaitable<std::vector<Run>> {
    for (auto& f : queued) {
      sh::Frame copy = f;
      co_await tx.put(std::move(copy));
    }
    tx.reset();
    std::vector<Run> out;
    for (;;) {
      auto first = co_await rx.take();
      if (!first) break;
      DataRun<4> run;
      run.gather(std::move(*first), rx);
      Run r{{}, uint8_t(run.rest ? run.rest->tag() : 0)};
      for (size_t i = 0; i < 4; ++i) {
        if (i >= run.count) {
          EXPECT_EQ(run.buffers[i].size(), 0u);
          continue;
        }
        const auto& data = *run.frames[i]->get_if<sh::Data>();
        EXPECT_EQ(run.buffers[i].data(), data.bytes.data());
        EXPECT_EQ(run.buffers[i].size(), data.bytes.size());
        r.ids.push_back(data.id);
      }
      out.push_back(r);
    }
    co_return out;
  };
  auto runs = asio::co_spawn(io, take_runs(), asio::use_future);
  io.run();
  auto got = runs.get();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].ids, want[i].ids) << "run " << i;
    EXPECT_EQ(got[i].rest_tag, want[i].rest_tag) << "run " << i;
  }
}
