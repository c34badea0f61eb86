// curl sends "Expect: 100-continue" ahead of a body over 1 MiB and servers
// answer it with interim heads before the final one: through the routing
// proxy and through a share's capture forwarder, the client gets every
// head and the record shows the final answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/capture_forwarder.h"
#include "proxy/reverse_proxy.h"
#include "support/process.h"
#include "upload_server.h"

namespace kestrav_test {
namespace {

TEST(UploadThroughTheProxy, TheRecordShowsTheFinalAnswerNotTheInterimHeads) {
  auto routes = std::make_shared<proxy::RouteState>();
  auto log = proxy::traffic_log();
  proxy::Engine engine;
  UploadServer dev;
  TestServer server([&](platform::Fd& conn) { dev.serve(conn); });
  proxy::register_route(*routes, "up", server.port());
  proxy::ProxyOptions options;
  options.listen_port = 0;
  auto proxy_port = proxy::start_with(engine, routes, log, options);
  ASSERT_TRUE(proxy_port) << proxy_port.error();
  auto forwarder = proxy::start_capture_forwarder(engine, server.port(), "up", log);
  ASSERT_TRUE(forwarder) << forwarder.error();
  TempDir dir;
  const std::string file = write_upload_file(dir.path(), 2 << 20);

  struct Case {
    std::string url;
    int status;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {fmt::format("http://up.localhost:{}/200", *proxy_port), 200, "HTTP/1.1 200 OK"},
      {fmt::format("http://up.localhost:{}/500", *proxy_port), 500,
       "HTTP/1.1 500 Internal Server Error"},
      {fmt::format("http://up.localhost:{}/200?hints", *proxy_port), 200, "HTTP/1.1 200 OK"},
      {fmt::format("http://abc.share.test:{}/200", forwarder->port()), 200, "HTTP/1.1 200 OK"},
      {fmt::format("http://abc.share.test:{}/500?hints", forwarder->port()), 500,
       "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl_upload(c.url, file), c.status) << c.url;
    // Recorded once the exchange has ended, in the order they ran.
    ASSERT_TRUE(eventually([&] { return engine.active_connections() == 0; })) << c.url;
  }

  const auto uploads = dev.uploads();
  ASSERT_EQ(uploads.size(), cases.size());
  auto records = proxy::traffic(*log, "up");
  ASSERT_EQ(records.size(), cases.size());
  std::reverse(records.begin(), records.end());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& r = records[i];
    SCOPED_TRACE(cases[i].url);
    EXPECT_NE(uploads[i].head.find("\r\nExpect: 100-continue\r\n"), std::string::npos)
        << "curl did not ask to continue:\n"
        << uploads[i].head;
    EXPECT_GT(uploads[i].body_bytes, size_t{2 << 20});
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_TRUE(r.resp_headers.starts_with(cases[i].status_line + "\n")) << r.resp_headers;
    EXPECT_EQ(r.resp_headers.find("HTTP/1.1 1"), std::string::npos) << r.resp_headers;
    EXPECT_EQ(r.resp_body, UploadServer::answer_body(uploads[i].body_bytes));
  }
  // The page counts a status of 400 and above among the errors.
  const auto meta = proxy::traffic_meta(*log, "up");
  EXPECT_EQ(std::count_if(meta.begin(), meta.end(), [](const auto& m) { return m.status >= 400; }),
            2);
  forwarder->stop();
}

}  // namespace
}  // namespace kestrav_test
