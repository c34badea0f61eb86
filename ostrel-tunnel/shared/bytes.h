// An immutable view into a shared, reference-counted byte buffer. Stream data
// travels through queues and onto sockets as such views, never copied.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ostrel_tunnel_shared {

class Bytes {
 public:
  Bytes() = default;
  /// Views `size` bytes of `*owner` from `offset`; the caller keeps the range
  /// inside the buffer.
  Bytes(std::shared_ptr<const std::vector<uint8_t>> owner, size_t offset, size_t size)
      : owner_(std::move(owner)), data_(owner_->data() + offset), size_(size) {}
  /// A buffer of its own holding a copy of `text` (for tests and small frames).
  static Bytes copy_of(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    auto owner = std::make_shared<std::vector<uint8_t>>(p, p + text.size());
    size_t n = owner->size();
    return Bytes(std::move(owner), 0, n);
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  /// Bytes of the buffer in front of the view.
  size_t headroom() const { return owner_ ? static_cast<size_t>(data_ - owner_->data()) : 0; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ostrel_tunnel_shared
