// Fuzzes the relay frame reader: arbitrary bytes, delivered in arbitrary
// chunk sizes, must only ever yield frames or the codec's error texts, and
// every frame read must encode back to bytes that read as the same frame.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "memory_stream.h"
#include "shared/frame.h"

namespace sh = ostrel_tunnel_shared;
using ostrel_tunnel_test::MemoryStream;

namespace {

bool known_error(const std::string& e) {
  static const std::set<std::string> texts = {
      "oversized frame", "unknown frame",    "unexpected end of file", "early eof",
      "truncated u64",   "truncated string", "invalid string"};
  return texts.count(e) > 0 || e.rfind("invalid UTF-8 at byte ", 0) == 0;
}

asio::awaitable<void> check(std::string input, size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  MemoryStream stream(ex, std::move(input), chunk);
  for (;;) {
    auto read = co_await sh::Frame::read(stream);
    if (!read) {
      if (!known_error(read.error())) abort();
      co_return;
    }
    if (!*read) co_return;
    const sh::Frame& frame = **read;
    if (const auto* d = frame.get_if<sh::Data>(); d && d->bytes.size() > sh::kMaxData) abort();
    // What was read must write, and read back the same.
    MemoryStream sink(ex, "");
    auto written = co_await sh::Frame::write(frame, sink);
    if (!written || sink.written().size() > 5 + sh::kMaxPayload) abort();
    auto encoded = frame.encode();
    if (!encoded || std::string(encoded->begin(), encoded->end()) != sink.written()) abort();
    MemoryStream again(ex, sink.written());
    auto reread = co_await sh::Frame::read(again);
    if (!reread || !*reread || !(**reread == frame)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream splits its reads (0: whole reads).
  size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  asio::co_spawn(io, check(std::move(input), chunk), asio::detached);
  io.run();
  return 0;
}
