/*
 * Turns frames into bytes and back: a tag byte, a four-byte length, then a payload of
 * length-prefixed strings or an eight-byte id, with data after it in a Data frame. Encoding
 * appends to a vector; decoding starts from a tag and payload already split apart. Data frames
 * avoid copies through reusable payload buffers, decoded views that share them, and a check for a
 * frame already laid out in memory.
 */
#include "shared/frame.h"

#include <fmt/format.h>
#include <utf8.h>

namespace ostrel_tunnel_shared {

namespace {

void put_u64(std::vector<uint8_t>& buf, uint64_t v) {
  size_t at = buf.size();
  buf.resize(at + 8);
  detail::put_be(buf.data() + at, v, 8);
}

}  // namespace

Result<void> put_str(std::vector<uint8_t>& buf, std::string_view text) {
  if (text.size() > kMaxString) return fail("string too large");
  buf.push_back(static_cast<uint8_t>(text.size() >> 8));
  buf.push_back(static_cast<uint8_t>(text.size()));
  buf.insert(buf.end(), text.begin(), text.end());
  return {};
}

// Consumes the two-byte length and the text from the front of the cursor; bytes 1 and 44 announce
// 300. After a failure the cursor may already have moved, so the caller has to give up on the
// payload.
Result<std::string> get_str(std::span<const uint8_t>& cursor) {
  if (cursor.size() < 2) return fail("truncated string");
  size_t n = (size_t{cursor[0]} << 8) | cursor[1];
  cursor = cursor.subspan(2);
  if (n > kMaxString || n > cursor.size()) return fail("invalid string");
  std::string text(reinterpret_cast<const char*>(cursor.data()), n);
  cursor = cursor.subspan(n);
  auto bad = utf8::find_invalid(text.begin(), text.end());
  if (bad != text.end()) {
    return fail(fmt::format("invalid UTF-8 at byte {} of the string", bad - text.begin()));
  }
  return text;
}

Result<uint64_t> get_u64(std::span<const uint8_t>& cursor) {
  if (cursor.size() < 8) return fail("truncated u64");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | cursor[i];
  cursor = cursor.subspan(8);
  return v;
}

void put_data_head(uint8_t* out, uint64_t id, size_t n) {
  // The length counts the id and the data but not the tag or itself: 100 data bytes give 108, and
  // the whole frame takes 113.
  out[0] = 5;
  detail::put_be(out + 1, 8 + n, 4);
  detail::put_be(out + 5, id, 8);
}

// Checks whether the bytes just before the data already form this frame's head, so that both can
// be used as one run. An empty span means they don't. The span owns nothing and is valid only
// while the data's buffer lives.
std::span<const uint8_t> in_place(const Data& data) {
  const size_t n = data.bytes.size();
  if (data.bytes.headroom() < kDataHead || 8 + n > kMaxPayload) return {};
  std::array<uint8_t, kDataHead> head;
  put_data_head(head.data(), data.id, n);
  const uint8_t* start = data.bytes.data() - kDataHead;
  if (std::memcmp(start, head.data(), kDataHead) != 0) return {};
  return {start, kDataHead + n};
}

std::shared_ptr<std::vector<uint8_t>> PayloadPool::take(size_t len) {
  constexpr size_t kKept = 16;
  constexpr size_t kSmall = 4096;  // small payloads are not worth a kept buffer
  if (len <= kSmall) return std::make_shared<std::vector<uint8_t>>(len);
  for (auto& buf : kept_) {
    // A count of one means only the pool still holds the buffer. Old contents aren't cleared, so
    // the caller must overwrite all `len` bytes.
    if (buf.use_count() == 1) {
      buf->resize(len);
      return buf;
    }
  }
  auto fresh = std::make_shared<std::vector<uint8_t>>();
  // Once the pool is full, further buffers are handed out without being kept and are freed by
  // their last holder.
  if (kept_.size() < kKept) {
    fresh->reserve(kMaxPayload);  // a kept buffer serves any later length
    kept_.push_back(fresh);
  }
  fresh->resize(len);
  return fresh;
}

Result<std::vector<uint8_t>> Frame::encode() const {
  std::vector<uint8_t> out;
  auto ok = encode_to(out);
  if (!ok) return fail(ok.error());
  return out;
}

Result<void> Frame::encode_to(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + 5);  // the header, filled in once the payload's length is known
  Result<void> ok;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Kinds without a branch here have an empty payload.
        if constexpr (std::is_same_v<K, Hello>) {
          ok = put_str(out, k.label);
          if (ok) ok = put_str(out, k.token);
        } else if constexpr (std::is_same_v<K, Ready>) {
          ok = put_str(out, k.url);
        } else if constexpr (std::is_same_v<K, Rejected>) {
          ok = put_str(out, k.reason);
        } else if constexpr (std::is_same_v<K, Data>) {
          put_u64(out, k.id);
          out.insert(out.end(), k.bytes.data(), k.bytes.data() + k.bytes.size());
        } else if constexpr (std::is_same_v<K, Open> || std::is_same_v<K, Close> ||
                             std::is_same_v<K, Reset>) {
          put_u64(out, k.id);
        }
      },
      kind_);
  const size_t len = out.size() - start - 5;
  if (ok && len > kMaxPayload) ok = fail("oversized frame");
  // Removes the partial frame, so frames appended earlier stay intact.
  if (!ok) {
    out.resize(start);
    return ok;
  }
  out[start] = tag();
  detail::put_be(&out[start + 1], len, 4);
  return {};
}

Result<Frame> Frame::decode(uint8_t tag, std::shared_ptr<const std::vector<uint8_t>> payload) {
  std::span<const uint8_t> cur(*payload);
  switch (tag) {
    case 1: {
      auto label = get_str(cur);
      if (!label) return fail(label.error());
      auto token = get_str(cur);
      if (!token) return fail(token.error());
      return Frame(Hello{std::move(*label), std::move(*token)});
    }
    case 2: {
      auto url = get_str(cur);
      if (!url) return fail(url.error());
      return Frame(Ready{std::move(*url)});
    }
    case 3: {
      auto reason = get_str(cur);
      if (!reason) return fail(reason.error());
      return Frame(Rejected{std::move(*reason)});
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      auto id = get_u64(cur);
      if (!id) return fail(id.error());
      if (tag == 4) return Frame(Open{*id});
      if (tag == 6) return Frame(Close{*id});
      if (tag == 7) return Frame(Reset{*id});
      // get_u64 has proved that 8 bytes are there, so this can't wrap: a payload of 108 leaves
      // 100. The size is read before `payload` is moved into the view.
      size_t n = payload->size() - 8;
      return Frame(Data{*id, Bytes(std::move(payload), 8, n)});
    }
    case 8:
      return Frame(Ping{});
    case 9:
      return Frame(Pong{});
    default:
      return fail("unknown frame");
  }
}

}  // namespace ostrel_tunnel_shared
