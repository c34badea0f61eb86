/*
 * Drives the route table through register_route, set_enabled, remove and restore, and checks both
 * what the table answers and the exact text left on disk. The fixture gives a test its own
 * RouteState with a file path inside a temporary directory, so most checks change the table and
 * then read that file back. The restore tests go the other way: they write the file first, load it
 * into an empty table, and use real sockets to decide which routes survive. The remaining tests
 * cover parallel writers, the two JSON forms and a lock whose holder threw.
 */
#include "proxy/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/net.h"
#include "proxy/json_records.h"
#include "support/process.h"

namespace proxy {
namespace {

using kestrav_test::read_file;
using kestrav_test::TempDir;
using kestrav_test::write_file;

// A route table whose file lies in a fresh directory (created on first write).
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    state_.file = dir_.path() + "/Library/Application Support/dev.kestrav.app/routes.json";
  }
  // Dereferences the optional path, so a test that has reset state_.file must not call this.
  std::string file() const { return *state_.file; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : routes(state_)) out.push_back(r.name);
    return out;
  }

  // Declared before state_, so the directory is set up first and outlives the table that writes
  // into it.
  TempDir dir_;
  RouteState state_;
};

TEST(RouteNames, Normalisation) {
  // The rule these pairs pin down: ASCII letters are lowered, digits stay, any other character
  // becomes one '-', and dashes at either end are then dropped. "My App!" goes through "my-app-"
  // to "my-app". Dashes inside a name are not merged, which is why "a--b" stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My App!", "my-app"},
      {"--", ""},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", ""},  // three non-ASCII letters: three '-', all stripped
      {"a--b", "a--b"},
      {"Web 2.0", "web-2-0"},
      {"a\xc3\xa9 b", "a--b"},     // one '-' per character, not per byte
      {"\xf0\x9f\x98\x80x", "x"},  // a four-byte character
      {"a_b", "a-b"},
      {"", ""},
      {"ABC123", "abc123"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_route_name(input), expected) << input;
  }
}

TEST_F(RoutesTest, RegisterNormalisesAndDerivesTheHost) {
  Route r = register_route(state_, "My App!", 3000);
  EXPECT_EQ(r.name, "my-app");
  EXPECT_EQ(r.host(), "my-app.localhost");
  EXPECT_TRUE(r.enabled);
  EXPECT_TRUE(lookup_host(state_, "my-app.localhost").has_value());

  // A name with nothing left after normalising is still registered, under the empty name, and
  // answers for the bare ".localhost".
  Route empty = register_route(state_, "--", 4000);
  EXPECT_EQ(empty.name, "");
  ASSERT_TRUE(lookup_host(state_, ".localhost").has_value());
  EXPECT_EQ(lookup_host(state_, ".localhost")->port, 4000);
}

TEST_F(RoutesTest, ReRegisteringReplacesPortAndEnablesAgain) {
  register_route(state_, "app", 3000);
  ASSERT_TRUE(set_enabled(state_, "app", false).has_value());
  // "App" normalises to "app", so this call meets the disabled entry instead of adding a second
  // one.
  Route r = register_route(state_, "App", 4000);
  EXPECT_EQ(r.port, 4000);
  auto all = routes(state_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].port, 4000);
  EXPECT_TRUE(all[0].enabled);
}

TEST_F(RoutesTest, RoutesAreSortedBytewise) {
  // '-' is 0x2D and 'b' is 0x62, so "a-b" sorts before "ab". The four routes share port 1, since
  // names and not ports identify a route.
  for (const char* n : {"b", "ab", "a-b", "a"}) register_route(state_, n, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a-b", "ab", "b"}));
}

TEST_F(RoutesTest, ChangesWithoutEffectLeaveTheFileAlone) {
  register_route(state_, "app", 3000);
  // Any save would replace this text with a dump of the table, so finding it intact proves that no
  // write took place.
  write_file(file(), "sentinel");
  EXPECT_FALSE(set_enabled(state_, "nope", false).has_value());
  EXPECT_FALSE(set_enabled(state_, "App", false).has_value());  // names compare exactly
  EXPECT_FALSE(remove(state_, "nope"));
  EXPECT_EQ(read_file(file()), "sentinel");

  // An effective change writes the table from memory over whatever the file holds; the sentinel is
  // neither read nor merged.
  EXPECT_TRUE(remove(state_, "app"));
  EXPECT_EQ(read_file(file()), "[]");
  write_file(file(), "sentinel");
  EXPECT_FALSE(remove(state_, "app"));
  EXPECT_EQ(read_file(file()), "sentinel");
}

TEST_F(RoutesTest, FileLayoutIsExact) {
  register_route(state_, "web", 8080);
  register_route(state_, "api", 3000);
  set_enabled(state_, "web", false);
  // The order comes from the table's sorting, not from registration: "web" was added first but
  // stands last. The text ends at the bracket, without a newline.
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"name\": \"api\",\n"
            "    \"port\": 3000,\n"
            "    \"enabled\": true\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"web\",\n"
            "    \"port\": 8080,\n"
            "    \"enabled\": false\n"
            "  }\n"
            "]");
  remove(state_, "web");
  remove(state_, "api");
  EXPECT_EQ(read_file(file()), "[]");
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(file()).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(RoutesTest, WithoutAFileNothingIsWritten) {
  // With no path set the table works in memory alone, and not even the parent directories get
  // created.
  state_.file.reset();
  register_route(state_, "app", 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/Library"));
}

// A port that accepts connections, and one that refuses them.
struct Ports {
  // Port 0 lets the system pick a free port. The listener is a member because `open` answers only
  // while it is held, and it comes first because `open` is initialised from it.
  platform::Fd listener = platform::listen_tcp("127.0.0.1", 0).value();
  uint16_t open = platform::local_port(listener);
  // The socket is closed when the lambda returns, leaving a port number that was just in use and
  // now has no listener.
  uint16_t closed = [] {
    auto l = platform::listen_tcp("127.0.0.1", 0).value();
    return platform::local_port(l);
  }();
};

TEST_F(RoutesTest, RestoreKeepsOnlyRoutesWhosePortAnswers) {
  Ports ports;
  write_file(file(), fmt::format(R"([{{"name":"Up","port":{}}},)"
                                 R"({{"name":"down","port":{},"enabled":true}},)"
                                 R"(["off",{},false],)"
                                 R"({{"name":"caf\u00e9","port":{}}}])",
                                 ports.open, ports.closed, ports.open, ports.open));
  restore(state_, std::chrono::milliseconds(200));
  auto all = routes(state_);
  // Only "down" is dropped. "off" stays although it is disabled, because its port answers.
  // Bytewise order puts the capital 'U' before the lower-case names.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Up");  // kept as stored: not normalised
  EXPECT_TRUE(all[0].enabled);   // absent: enabled
  EXPECT_TRUE(lookup_host(state_, "Up.localhost").has_value());
  EXPECT_EQ(all[1].name, "caf\xc3\xa9");
  EXPECT_EQ(all[2].name, "off");
  EXPECT_FALSE(all[2].enabled);

  // Restoring does not rewrite the file; the next change drops the closed port.
  EXPECT_NE(read_file(file()).find("down"), std::string::npos);
  set_enabled(state_, "off", true);
  EXPECT_EQ(read_file(file()).find("down"), std::string::npos);
  // Non-ASCII text is written as it is, not escaped.
  EXPECT_NE(read_file(file()).find("\"name\": \"caf\xc3\xa9\""), std::string::npos);
}

TEST_F(RoutesTest, RestoreRefusesTheWholeFileForOneBadElement) {
  Ports ports;
  // The first three texts begin with a valid route whose port answers, so an empty table can only
  // come from refusing the whole file: for a port given as a string, a missing port, or text after
  // the array.
  const std::vector<std::string> files = {
      fmt::format(R"([{{"name":"a","port":{}}},{{"name":"b","port":"{}"}}])", ports.open,
                  ports.open),
      fmt::format(R"([{{"name":"a","port":{}}},{{"name":"b"}}])", ports.open),
      fmt::format(R"([{{"name":"a","port":{}}}] trailing)", ports.open),
      "not json",
      "",
  };
  for (const auto& text : files) {
    // A new table for every text, so a route loaded by one case cannot show up in the next.
    RouteState state;
    state.file = file();
    write_file(file(), text);
    restore(state);
    EXPECT_TRUE(routes(state).empty()) << text;
  }
  RouteState missing;
  missing.file = dir_.path() + "/absent.json";
  restore(missing);
  EXPECT_TRUE(routes(missing).empty());
}

// Many writers at once: the file always ends equal to the final table.
TEST_F(RoutesTest, ConcurrentChangesLeaveTheLatestTableOnDisk) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        register_route(state_, fmt::format("t{}-{}", t, i), static_cast<uint16_t>(1000 + i));
        // Removes a name this thread registered earlier: i = 0, 3, 6 ... 24 take out 0, 1, 3, 4,
        // 6, 7, 9, 10 and 12. That leaves 16 of 25 routes per thread, 256 in total. At i = 0 the
        // route is already gone when set_enabled runs, so that call changes nothing.
        if (i % 3 == 0) remove(state_, fmt::format("t{}-{}", t, i / 2));
        if (i % 5 == 0) set_enabled(state_, fmt::format("t{}-{}", t, i), false);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = read_persisted_routes(read_file(file()));
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error();
  auto table = routes(state_);
  ASSERT_EQ(on_disk->size(), table.size());
  // Both sides are ordered by name, so entries can be compared index by index.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ((*on_disk)[i].name, table[i].name);
    EXPECT_EQ((*on_disk)[i].port, table[i].port);
    EXPECT_EQ((*on_disk)[i].enabled, table[i].enabled);
  }
}

TEST_F(RoutesTest, RoutesJsonKeysAreAlphabetical) {
  register_route(state_, "app", 3000);
  EXPECT_EQ(routes_json(state_).dump(),
            R"({"routes":[{"enabled":true,"hosts":["app.localhost"],"name":"app","port":3000,)"
            R"("status":"running"}]})");
  // The single-route form keeps its own key order, name first, unlike the sorted list above.
  EXPECT_EQ(route_to_json(routes(state_)[0]).dump(),
            R"({"name":"app","port":3000,"status":"running","enabled":true,)"
            R"("hosts":["app.localhost"]})");
}

TEST_F(RoutesTest, PoisonedTablePanics) {
  try {
    // The throw unwinds through the held lock, and that marks the table as poisoned. Later use
    // must panic instead of reading a table that may be half changed.
    auto lock = state_.table.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  try {
    routes(state_);
    FAIL() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.text(), "route state poisoned");
  }
}

}  // namespace
}  // namespace proxy
