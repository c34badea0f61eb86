// A later start whose running instance quits, refuses or passes the name on
// while the start hands its link over: the start becomes the instance, hands
// over to whichever start took the name, or exits with code 1 and the
// designed WARN line. It never panics, and there is never a second instance.
// The start is the application with a hand-over time of one second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "fake_instance.h"
#include "support/log_text.h"
#include "x_session.h"

namespace kestrav_test {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);
constexpr const char* kName = "dev.kestrav.app";

// A refusal that forges a record of its own, clears the screen, opens a C1
// CSI and reverses what follows it; and how the log holds it.
const std::string kForged =
    "gone\n2099-01-01 00:00:00 +00:00 [ERROR] forged \x1b[2J\u009b2J\u202eevil";
const std::string kForgedPrintable =
    "gone\\x0a2099-01-01 00:00:00 +00:00 [ERROR] forged \\x1b[2J\\xc2\\x9b2J\\xe2\\x80\\xaeevil";

enum class Outcome { BecomesTheInstance, HandsOverToTheNext, ExitsWithTheWarning };

const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::BecomesTheInstance:
      return "becomes the instance";
    case Outcome::HandsOverToTheNext:
      return "hands over to the next";
    case Outcome::ExitsWithTheWarning:
      return "exits with the warning";
  }
  return "?";
}

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class HandOver : public testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<XSession>(XSessionOptions{.tray = false});
    program_ = install_app(HAND_OVER_APP, dir_.path() + "/opt");
  }

  TempDir dir_;
  std::unique_ptr<XSession> x_;
  std::string program_;
};

TEST_F(HandOver, AnInstanceThatQuitsOrRefusesNeverMakesTheStartPanic) {
  struct Case {
    const char* name;
    InstanceKind kind;
    std::vector<Outcome> allowed;
    bool next_in_queue = false;
  };
  const Case cases[] = {
      {"quits as the start claims the name",
       InstanceKind::QuitsOnClaim,
       {Outcome::BecomesTheInstance}},
      {"quits when asked", InstanceKind::QuitsWhenAsked, {Outcome::BecomesTheInstance}},
      // The start asks the bus who holds the name while the instance lets
      // it go: either answer is sound.
      {"refuses, then quits",
       InstanceKind::RefusesThenQuits,
       {Outcome::BecomesTheInstance, Outcome::ExitsWithTheWarning}},
      {"quits when asked, the name passing to another start",
       InstanceKind::QuitsWhenAsked,
       {Outcome::HandsOverToTheNext},
       true},
      {"refuses and keeps the name", InstanceKind::Refuses, {Outcome::ExitsWithTheWarning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance running(x_->bus_address(), kName, c.kind, kForged);
    ASSERT_TRUE(running.claimed());
    std::optional<FakeInstance> next;
    if (c.next_in_queue) {
      next.emplace(x_->bus_address(), kName, InstanceKind::Serves, "", /*queue=*/true);
      ASSERT_TRUE(next->claimed());
    }
    TempDir home;
    Child start({program_, "kestrav://open"}, base_env(home.path(), x_->env()),
                home.path() + "/out", home.path() + "/err");
    // It ends, or it comes up as the instance and serves the local API.
    ASSERT_TRUE(eventually([&] { return !start.running() || wait_for_port(4761, 0ms); }, kPatience))
        << read_file(home.path() + "/err");
    const std::string log_path = home.path() + "/Library/Logs/Kestrav/kestrav.log";

    std::optional<Outcome> outcome;
    if (start.running()) {
      outcome = Outcome::BecomesTheInstance;
      BusPeer bus(x_->bus_address(), nullptr);
      EXPECT_EQ(bus.pid_of(bus.owner_of(kName)), static_cast<uint32_t>(start.pid()))
          << "the start does not hold the name";
      start.signal(SIGTERM);
      EXPECT_TRUE(exited_with(start.wait(kPatience), 0)) << read_file(home.path() + "/err");
      for (const std::string& record : log_records(read_file(log_path))) {
        EXPECT_FALSE(record.starts_with("[ERROR]")) << record;
      }
    } else if (auto status = start.wait(0ms); exited_with(status, 0)) {
      outcome = Outcome::HandsOverToTheNext;
      ASSERT_TRUE(next.has_value()) << "no instance took the link";
      EXPECT_TRUE(next->owns_name());
      EXPECT_EQ(next->activations(),
                std::vector<std::string>{"open-links [<[b'kestrav://open']>]"});
      EXPECT_EQ(read_file(log_path), "");
    } else if (exited_with(status, 1)) {
      outcome = Outcome::ExitsWithTheWarning;
      EXPECT_EQ(log_records(read_file(log_path)),
                std::vector<std::string>{"[WARN] could not hand over to the running instance: "
                                         "GDBus.Error:org.freedesktop.DBus.Error.Failed: " +
                                         kForgedPrintable})
          << read_file(log_path);
    } else {
      ADD_FAILURE() << "exit status " << status.value_or(-1) << "; " << read_file(log_path);
    }
    EXPECT_EQ(raw_controls(read_file(log_path)), std::vector<std::string>());
    if (outcome) {
      std::cout << "[ outcome  ] " << c.name << ": " << name_of(*outcome) << "\n";
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), *outcome), c.allowed.end())
          << name_of(*outcome);
    }
  }
}

}  // namespace
}  // namespace kestrav_test
