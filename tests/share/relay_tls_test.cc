// The relay's certificate must name the relay among its DNS names: a
// certificate that names it only in its subject's common name is refused.
#include "share_fixture.h"
#include "test_pki.h"

namespace kestrav_test {
namespace {

TEST_F(ShareTest, RelayNamedOnlyInTheCommonNameIsRefused) {
  struct Case {
    const char* san;
    bool accepted;
  } cases[] = {{"DNS:relay.test", true}, {nullptr, false}, {"DNS:other.test", false}};
  for (const auto& c : cases) {
    std::filesystem::remove(log_file());
    auto pki = ostrel_tunnel_test::make_test_pki(dir_.path(), "relay.test", c.san ? c.san : "");
    ostrel_tunnel_test::RelayOptions options;
    options.url = "https://abc.share.test";
    ostrel_tunnel_test::TestRelay relay(pki, options);
    auto s = settings();
    s.relay_address = fmt::format("127.0.0.1:{}", relay.endpoint().port());
    s.ca_path = pki.ca_path;
    auto& m = manager(s);
    std::string url = share::start_share(m, "web", dev_->port(), traffic_, "tok");
    EXPECT_EQ(url, c.accepted ? "https://abc.share.test" : "") << (c.san ? c.san : "CN only");
    if (!c.accepted) {
      EXPECT_EQ(log_messages(), "[WARN] share relay connection failed route=web: tls relay\n");
    }
    manager_.reset();
  }
}

}  // namespace
}  // namespace kestrav_test
