// Frames gathered so that one system call carries several of them: for
// one TLS flush towards the relay (`FrameBatch`), and for one write to a
// local connection (`DataRun`).
#pragma once

#include <array>
#include <asio/buffer.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "agent/queue.h"
#include "shared/frame.h"

namespace ostrel_tunnel_agent {

/// Frames on their way into TLS: their wire bytes in queue order, as pieces
/// that the caller seals. A Data frame whose header sits in front of its
/// bytes goes as one piece straight from its buffer; other frames are
/// copied together so that small ones share TLS records.
class FrameBatch {
 public:
  /// Data frames in place of at least this size are sealed without a copy.
  static constexpr size_t kInPlaceMin = 4096;
  /// Copied bytes are sealed once this many have gathered.
  static constexpr size_t kGather = 16384;

  /// Adds `frame`. `seal` (std::error_code(std::span<const uint8_t>)) gets
  /// the pieces in order; what is gathered waits for a later piece or
  /// `finish`. Fails with the codec's error (nothing of the frame added) or
  /// the text of the seal's error.
  template <typename Seal>
  ostrel_tunnel_shared::Result<void> add(const ostrel_tunnel_shared::Frame& frame, Seal&& seal) {
    if (const auto* data = frame.get_if<ostrel_tunnel_shared::Data>()) {
      auto whole = ostrel_tunnel_shared::in_place(*data);
      if (whole.size() >= kInPlaceMin) {
        auto flushed = finish(seal);
        if (!flushed) return flushed;
        return sealed(seal(whole));
      }
    }
    auto encoded = frame.encode_to(gathered_);
    if (!encoded) return encoded;
    if (gathered_.size() >= kGather) return finish(seal);
    return {};
  }

  /// Seals what has been gathered.
  template <typename Seal>
  ostrel_tunnel_shared::Result<void> finish(Seal&& seal) {
    if (gathered_.empty()) return {};
    auto ec = seal(std::span<const uint8_t>(gathered_));
    gathered_.clear();
    return sealed(ec);
  }

  /// Bytes copied and not yet sealed.
  size_t gathered() const { return gathered_.size(); }

 private:
  static ostrel_tunnel_shared::Result<void> sealed(const std::error_code& ec) {
    if (ec) return ostrel_tunnel_shared::fail(ostrel_tunnel_shared::error_text(ec));
    return {};
  }

  std::vector<uint8_t> gathered_;
};

/// The Data frames of a stream's backlog for one local write: a first frame
/// and those already waiting behind it, at most `N`. A frame that is not
/// Data ends the run and is kept in `rest`; frames after it stay queued.
template <size_t N>
struct DataRun {
  std::array<std::optional<ostrel_tunnel_shared::Frame>, N> frames;
  std::array<asio::const_buffer, N> buffers;  // their bytes; the unused ones empty
  size_t count = 0;
  std::optional<ostrel_tunnel_shared::Frame> rest;

  /// Starts a run with `first` and takes waiting frames from `rx` (anything
  /// with `try_take`), never waiting.
  template <typename Source>
  void gather(ostrel_tunnel_shared::Frame first, Source& rx) {
    std::optional<ostrel_tunnel_shared::Frame> next(std::move(first));
    while (next) {
      const auto* data = next->get_if<ostrel_tunnel_shared::Data>();
      if (!data) {
        rest = std::move(next);
        return;
      }
      buffers[count] = asio::buffer(data->bytes.data(), data->bytes.size());
      frames[count++] = std::move(next);
      if (count == N) return;
      next = rx.try_take();
    }
  }
};

}  // namespace ostrel_tunnel_agent
