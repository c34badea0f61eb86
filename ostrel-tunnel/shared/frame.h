// The relay wire protocol: every byte between the agent and the relay travels
// as a frame of one tag byte, a big-endian u32 payload length and the payload.
// Strings are a big-endian u16 count followed by UTF-8; ids are big-endian u64.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/bytes.h"
#include "shared/error.h"

namespace ostrel_tunnel_shared {

/// Largest payload a frame may carry, that limit included.
inline constexpr size_t kMaxPayload = 0x10000;
/// Largest text a string may hold.
inline constexpr size_t kMaxString = 8192;
/// Largest stream data of one Data frame (the payload less the 8-byte id).
inline constexpr size_t kMaxData = kMaxPayload - 8;
/// Bytes of a Data frame written from one buffer with its header: one full
/// TLS record.
inline constexpr size_t kDataLead = 16384;
/// Bytes of a Data frame's header: tag, length and stream id.
inline constexpr size_t kDataHead = 13;

struct Hello {
  std::string label;
  std::string token;
  bool operator==(const Hello&) const = default;
};
struct Ready {
  std::string url;
  bool operator==(const Ready&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
struct Open {
  uint64_t id = 0;
  bool operator==(const Open&) const = default;
};
struct Data {
  uint64_t id = 0;
  Bytes bytes;
  bool operator==(const Data&) const = default;
};
struct Close {
  uint64_t id = 0;
  bool operator==(const Close&) const = default;
};
struct Reset {
  uint64_t id = 0;
  bool operator==(const Reset&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

/// Appends `text` in the wire form; fails with "string too large" (buffer
/// unchanged) when it holds more than 8192 bytes.
Result<void> put_str(std::vector<uint8_t>& buf, std::string_view text);
/// Takes a string from the front of `cursor`, advancing it. Errors:
/// "truncated string", "invalid string", or the UTF-8 error.
Result<std::string> get_str(std::span<const uint8_t>& cursor);
/// Takes a big-endian u64 from the front of `cursor`; "truncated u64".
Result<uint64_t> get_u64(std::span<const uint8_t>& cursor);

/// Writes the header of a Data frame of `n` bytes for stream `id` into
/// `out` (`kDataHead` bytes).
void put_data_head(uint8_t* out, uint64_t id, size_t n);

/// The whole Data frame as one piece of memory, when its buffer already
/// holds its header right in front of its bytes (a reader can leave room
/// for it); empty otherwise.
std::span<const uint8_t> in_place(const Data& data);

/// Payload buffers for `Frame::read` that are used again once no frame
/// holds them any more, so that a steady flow of frames allocates (and
/// faults in) no memory per frame. Keeps at most 16 large buffers; serves
/// one reader at a time.
class PayloadPool {
 public:
  /// A buffer of exactly `len` bytes, which the caller fills completely.
  std::shared_ptr<std::vector<uint8_t>> take(size_t len);

 private:
  std::vector<std::shared_ptr<std::vector<uint8_t>>> kept_;
};

class Frame {
 public:
  /// The kinds in the order of their tags (1 to 9).
  using Kind = std::variant<Hello, Ready, Rejected, Open, Data, Close, Reset, Ping, Pong>;

  template <typename K>
  requires(std::is_same_v<K, Hello> || std::is_same_v<K, Ready> || std::is_same_v<K, Rejected> ||
           std::is_same_v<K, Open> || std::is_same_v<K, Data> || std::is_same_v<K, Close> ||
           std::is_same_v<K, Reset> || std::is_same_v<K, Ping> || std::is_same_v<K, Pong>)
      Frame(K kind)
      : kind_(std::move(kind)) {}  // NOLINT: implicit, a frame of that kind

  uint8_t tag() const { return static_cast<uint8_t>(kind_.index() + 1); }
  const Kind& kind() const { return kind_; }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&kind_);
  }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  bool operator==(const Frame&) const = default;

  /// The whole frame as bytes (header and payload), as `write` would send it.
  Result<std::vector<uint8_t>> encode() const;
  /// Appends what `encode` gives to `out`; leaves `out` unchanged on failure.
  Result<void> encode_to(std::vector<uint8_t>& out) const;
  /// Decodes the payload of a frame with `tag`; Data keeps a view of `payload`.
  static Result<Frame> decode(uint8_t tag, std::shared_ptr<const std::vector<uint8_t>> payload);

  /// Writes one frame to `stream`; nothing is written when it cannot be
  /// encoded ("oversized frame", "string too large").
  template <typename Stream>
  static asio::awaitable<Result<void>> write(const Frame& frame, Stream& stream);
  /// Reads one frame; none when the stream ended cleanly before its first
  /// byte. The payload buffer comes from `payloads` when given.
  template <typename Stream>
  static asio::awaitable<Result<std::optional<Frame>>> read(Stream& stream,
                                                            PayloadPool* payloads = nullptr);

 private:
  Kind kind_;
};

namespace detail {
inline bool is_eof(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}
inline void put_be(uint8_t* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
}  // namespace detail

template <typename Stream>
asio::awaitable<Result<void>> Frame::write(const Frame& frame, Stream& stream) {
  using asio::experimental::as_tuple;
  if (const Data* data = frame.get_if<Data>()) {
    const size_t n = data->bytes.size();
    if (8 + n > kMaxPayload) co_return fail("oversized frame");
    if (auto whole = in_place(*data); !whole.empty()) {
      auto [ec, written] = co_await asio::async_write(
          stream, asio::buffer(whole.data(), whole.size()), as_tuple(asio::use_awaitable));
      if (ec) co_return fail(error_text(ec));
      co_return Result<void>{};
    }
    // The header goes out with the start of the bytes in one buffer of a
    // full TLS record, so that it costs no record of its own; the rest goes
    // straight from the frame's buffer.
    std::array<uint8_t, kDataLead> lead;
    put_data_head(lead.data(), data->id, n);
    const size_t k = std::min(n, kDataLead - kDataHead);
    if (k > 0) std::memcpy(&lead[kDataHead], data->bytes.data(), k);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(lead.data(), kDataHead + k),
                                           asio::buffer(data->bytes.data() + k, n - k)};
    auto [ec, written] = co_await asio::async_write(stream, bufs, as_tuple(asio::use_awaitable));
    if (ec) co_return fail(error_text(ec));
    co_return Result<void>{};
  }
  auto bytes = frame.encode();
  if (!bytes) co_return fail(bytes.error());
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(*bytes), as_tuple(asio::use_awaitable));
  if (ec) co_return fail(error_text(ec));
  co_return Result<void>{};
}

template <typename Stream>
asio::awaitable<Result<std::optional<Frame>>> Frame::read(Stream& stream, PayloadPool* payloads) {
  using asio::experimental::as_tuple;
  std::array<uint8_t, 5> head;
  auto [ec, n] =
      co_await asio::async_read(stream, asio::buffer(head), as_tuple(asio::use_awaitable));
  if (ec) {
    if (!detail::is_eof(ec)) co_return fail(error_text(ec));
    if (n == 0) co_return std::optional<Frame>{};
    co_return fail("unexpected end of file");
  }
  size_t len = (size_t{head[1]} << 24) | (size_t{head[2]} << 16) | (size_t{head[3]} << 8) | head[4];
  if (len > kMaxPayload) co_return fail("oversized frame");
  auto payload = payloads ? payloads->take(len) : std::make_shared<std::vector<uint8_t>>(len);
  if (len > 0) {
    // A caller cancelled while the header completed must not start the
    // payload read, which would no longer be cancellable.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return fail(error_text(asio::error::operation_aborted));
    }
    auto [ec2, m] =
        co_await asio::async_read(stream, asio::buffer(*payload), as_tuple(asio::use_awaitable));
    if (ec2) co_return fail(detail::is_eof(ec2) ? std::string("early eof") : error_text(ec2));
  }
  auto frame = decode(head[0], std::move(payload));
  if (!frame) co_return fail(frame.error());
  co_return std::optional<Frame>(std::move(*frame));
}

}  // namespace ostrel_tunnel_shared
