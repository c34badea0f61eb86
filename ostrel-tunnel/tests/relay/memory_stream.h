// An in-memory byte stream with Asio's stream interface: reads come from a
// fixed input (in chunks of at most `max_chunk`), then end with `end` (end
// of file unless told otherwise); writes are collected.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <string>
#include <system_error>

namespace ostrel_tunnel_test {

// Both operations do their copying when started and post the completion, so a handler does not run
// inside the call that started it, as Asio's callers expect.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // A small `max_chunk` forces short reads: "abcdef" with 4 is read as "abcd", "ef" and then
  // `end`, given large enough buffers. It must be above 0, or reads succeed with no bytes and the
  // end is not reached.
  MemoryStream(executor_type ex, std::string input, size_t max_chunk = SIZE_MAX,
               std::error_code end = asio::error::eof)
      : ex_(std::move(ex)), input_(std::move(input)), max_chunk_(max_chunk), end_(end) {}

  executor_type get_executor() const { return ex_; }
  size_t consumed() const { return pos_; }
  const std::string& written() const { return written_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          size_t n = 0;
          std::error_code ec;
          if (pos_ >= input_.size()) {
            ec = end_;
          } else {
            // The smallest of the caller's room, the chunk limit and what is left, so `pos_`
            // cannot pass the input's end.
            size_t want = std::min({asio::buffer_size(bufs), max_chunk_, input_.size() - pos_});
            n = asio::buffer_copy(bufs, asio::buffer(input_.data() + pos_, want));
            pos_ += n;
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  // Takes the buffers whole and succeeds, so short or failing writes are not simulated.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          size_t n = asio::buffer_size(bufs);
          size_t at = written_.size();
          written_.resize(at + n);
          asio::buffer_copy(asio::buffer(written_.data() + at, n), bufs);
          asio::post(ex_, [h = std::move(handler), n]() mutable { h(std::error_code(), n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string input_;
  size_t pos_ = 0;
  size_t max_chunk_;
  std::error_code end_;
  std::string written_;
};

}  // namespace ostrel_tunnel_test
