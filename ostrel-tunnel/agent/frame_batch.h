// Frames on their way into TLS, gathered for one flush: their wire bytes in
// queue order, as pieces that the caller seals. A Data frame whose header
// sits in front of its bytes goes as one piece straight from its buffer;
// other frames are copied together so that small ones share TLS records.
#pragma once

#include <span>
#include <system_error>
#include <vector>

#include "shared/frame.h"

namespace ostrel_tunnel_agent {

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

}  // namespace ostrel_tunnel_agent
