// A release made the usual way: the programs built once more from the same
// sources with only the project's version raised (raised_version_build.cmake,
// run once as this test's fixture). Every program and page of that build
// tells the raised version, and the real updater, run from an installation
// of this build, takes the installed and signed build as a release, tries
// its programs and restarts into it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/process.h"
#include "update_fixture.h"

namespace kestrav_test {
namespace {

constexpr const char* kFeedPath = "/releases/kestrav/latest.json";
const std::string kRaised = RAISED_VERSION;
const std::string kRaisedBin = std::string(RAISED_VERSION_BUILD) + "/bin";

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Runs `argv` to its end: what it printed when it failed, none when it did not.
std::optional<std::string> failure_of(const std::vector<std::string>& argv) {
  auto ran = platform::run(argv, true);
  if (!ran) return ran.error();
  if (!platform::exited_successfully(ran->wait_status)) return argv[0] + ": " + ran->output;
  return std::nullopt;
}

// What `argv` writes on standard output and error, once it has exited 0.
std::pair<std::string, std::string> output_of(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) {
  TempDir dir;
  Child child(argv, env, dir.path() + "/out", dir.path() + "/err");
  EXPECT_TRUE(exited_with(child.wait(30s), 0)) << argv[0];
  return {read_file(dir.path() + "/out"), read_file(dir.path() + "/err")};
}

TEST(RaisedVersion, EveryProgramAndPageOfTheBuildTellsIt) {
  ASSERT_NE(kRaised, KESTRAV_VERSION);
  TempDir home;
  const auto env = base_env(home.path());
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> extra_env;
    std::string out, err_starts;
  } cases[] = {
      {"the launcher's version",
       {kRaisedBin + "/kestrav-cli", "--version"},
       {},
       "kestrav " + kRaised + "\n",
       ""},
      {"the launcher's help",
       {kRaisedBin + "/kestrav-cli", "--help"},
       {},
       "",
       "kestrav " + kRaised + "\n\nRun a local dev server"},
      {"the application's update check",
       {kRaisedBin + "/kestrav"},
       {"KESTRAV_UPDATE_CHECK=1"},
       "kestrav update check: " + kRaised + ", desktop module loaded\n",
       ""},
  };
  for (const auto& c : cases) {
    auto with = env;
    with.insert(with.end(), c.extra_env.begin(), c.extra_env.end());
    auto [out, err] = output_of(c.argv, with);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_TRUE(err.starts_with(c.err_starts)) << c.what << ": " << err;
  }
  // The popover page compiled into the application names it in its footer.
  const std::string program = read_file(kRaisedBin + "/kestrav");
  EXPECT_NE(program.find("<span class=\"version\">v" + kRaised + "</span>"), std::string::npos);
  EXPECT_EQ(program.find("<span class=\"version\">v" KESTRAV_VERSION "</span>"), std::string::npos);
}

// The release is what `cmake --install` puts into an empty prefix, packed
// with tar and signed with minisign as the README says; the updater runs
// from an installation of this build, as this build's version.
TEST(RaisedVersion, TheRealUpdaterInstallsTheBuildAsARelease) {
  TempDir dir, home;
  ReleaseServer server(dir.path(), "kestrav.dev");
  SigningKey key = make_signing_key(dir.path() + "/key");
  const std::string prefix = dir.path() + "/prefix";
  const std::string install = install_kestrav(prefix);

  const std::string stage = dir.path() + "/stage";
  ASSERT_EQ(failure_of({"cmake", "--install", RAISED_VERSION_BUILD, "--prefix", stage}),
            std::nullopt);
  const std::string archive = dir.path() + "/kestrav-" + kRaised + ".tar.gz";
  ASSERT_EQ(failure_of({"tar", "-C", stage + "/lib/kestrav", "-czf", archive, "."}), std::nullopt);
  const std::string bytes = read_file(archive);
  server.put(kFeedPath, feed_json(kRaised, server.url("/kestrav.tar.gz"), key.sign(bytes)));
  server.put("/kestrav.tar.gz", bytes);

  Child app({UPDATE_APP, server.url(kFeedPath), key.pubkey_base64(), server.ca_file(),
             KESTRAV_VERSION, install + "/kestrav"},
            base_env(home.path()), dir.path() + "/stdout", dir.path() + "/stderr");
  // Restarted as the installed release, the application answers on the
  // local API and stops cleanly.
  ASSERT_TRUE(eventually([&] { return !app.running() || wait_for_port(4761, 200ms); }, 60s));
  ASSERT_TRUE(app.running()) << read_file(dir.path() + "/stderr");
  app.signal(SIGTERM);
  EXPECT_TRUE(exited_with(app.wait(30s), 0)) << read_file(dir.path() + "/stderr");
  EXPECT_EQ(read_file(install + "/VERSION"), kRaised + "\n");
  EXPECT_TRUE(read_file(install + "/kestrav") == read_file(stage + "/lib/kestrav/kestrav"));
  auto [out, err] = output_of({prefix + "/bin/kestrav", "--version"}, base_env(home.path()));
  EXPECT_EQ(out, "kestrav " + kRaised + "\n");
}

}  // namespace
}  // namespace kestrav_test
