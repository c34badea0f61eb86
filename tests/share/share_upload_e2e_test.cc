// The real application with a live share: curl uploads a file of 2 MiB,
// which it announces with "Expect: 100-continue", through the proxy and
// through the share, and the page commands list each exchange with the
// development server's final answer, errors counted as the pages count them.
#include <algorithm>

#include "public_side.h"
#include "share_app_fixture.h"
#include "upload_server.h"

namespace kestrav_test {
namespace {

class ShareUploadE2e : public ShareAppTest {};

TEST_F(ShareUploadE2e, AnUploadToldToContinueIsListedWithItsFinalAnswer) {
  auto uploads = std::make_shared<UploadServer>();
  dev_ = std::make_unique<TestServer>([uploads](platform::Fd& conn) { uploads->serve(conn); });
  start_app();
  auto session = share_web();
  ASSERT_TRUE(session);
  PublicSide side(*relay_, session);
  TempDir dir;
  const std::string file = write_upload_file(dir.path(), 2 << 20);

  struct Case {
    std::string url;
    int status;
    std::string status_line;
  };
  const std::string local = "http://web.localhost:8080";
  const std::string shared = fmt::format("http://abc.share.test:{}", side.port());
  const std::vector<Case> cases = {
      {local + "/200", 200, "HTTP/1.1 200 OK"},
      {local + "/500", 500, "HTTP/1.1 500 Internal Server Error"},
      {shared + "/200", 200, "HTTP/1.1 200 OK"},
      {shared + "/500?hints", 500, "HTTP/1.1 500 Internal Server Error"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(curl_upload(c.url, file), c.status) << c.url;
    // Each exchange is listed once it has ended.
    ASSERT_TRUE(eventually(
        [&] {
          auto listed = command("list_traffic_meta", {{"service", "web"}});
          return listed["ok"].is_array() && listed["ok"].size() == i + 1;
        },
        10s))
        << c.url << "\n"
        << app_output();
  }

  const auto received = uploads->uploads();
  ASSERT_EQ(received.size(), cases.size());
  nlohmann::json rows = command("list_traffic_meta", {{"service", "web"}})["ok"];
  ASSERT_EQ(rows.size(), cases.size());
  std::reverse(rows.begin(), rows.end());  // newest first
  size_t errors = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_NE(received[i].head.find("\r\nExpect: 100-continue\r\n"), std::string::npos)
        << received[i].head;
    const auto& row = rows[i];
    EXPECT_EQ(row["method"], "POST");
    EXPECT_EQ(row["status"], cases[i].status);
    // As the popover and the inspector's filter count them.
    errors += row["status"].get<int>() >= 400;
    nlohmann::json detail = command("traffic_detail", {{"seq", row["seq"]}})["ok"];
    const std::string headers = detail["resp_headers"].get<std::string>();
    EXPECT_TRUE(headers.starts_with(cases[i].status_line + "\n")) << headers;
    EXPECT_EQ(headers.find("HTTP/1.1 1"), std::string::npos) << headers;
    EXPECT_EQ(detail["resp_body"], UploadServer::answer_body(received[i].body_bytes));
  }
  EXPECT_EQ(errors, 2u);
}

}  // namespace
}  // namespace kestrav_test
