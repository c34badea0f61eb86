#include "cli/port_detect.h"

#include <gtest/gtest.h>

#include <map>

#include "process_fixture.h"
#include "support/process.h"

namespace cli {
namespace {

using cli_test::kPython;
using cli_test::listen_script;
using cli_test::Tree;
using kestrav_test::eventually;

// Passes follow each other closely, while the 5s window leaves a python child time to start and
// bind.
Timings fast() {
  Timings t;
  t.detect_window = 5s;
  t.detect_pass_interval = 20ms;
  return t;
}

TEST(DetectPortHint, Table) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> port_env;
    uint16_t port;
  };
  // A bad value falls through to the next source: "--port=abc" gives way to PORT's 5000, and
  // "eighty" in PORT to the default 3000. Zero differs by source: "--port=0" is taken as 0, but
  // PORT "0" is passed over. The program name is matched without regard to case, as "Vite" shows.
  const std::vector<Case> cases = {
      {"node", {"--port", "4000"}, "5000", 4000},  // the command line comes first
      {"node", {"-p", "4001"}, std::nullopt, 4001},
      {"node", {"--port=0"}, "5000", 0},
      {"node", {"--port=abc"}, "5000", 5000},
      {"node", {"--port"}, "5000", 5000},
      {"node", {"--port="}, std::nullopt, 3000},
      {"node", {"-p", "x", "--port", "4000"}, "5000", 5000},  // only the first option counts
      {"node", {"-p4000"}, std::nullopt, 3000},
      {"node", {}, "0", 3000},
      {"node", {}, "eighty", 3000},
      {"node", {}, "+8081", 8081},
      {"/opt/bin/Vite", {}, std::nullopt, 5173},
      {"npm", {"run", "storybook"}, std::nullopt, 6006},
      {"npx", {"astro", "dev", "--host", "vite"}, std::nullopt, 4321},  // table order
      {"npx", {"gatsby", "develop"}, std::nullopt, 8000},
      {"svelte-kit", {"dev"}, std::nullopt, 5173},
      {"npm", {"run", "dev"}, std::nullopt, 3000},
      {"/opt/vite/..", {}, std::nullopt, 5173},  // no file name: the whole text
      {"./node_modules/.bin/vite/.", {}, std::nullopt, 5173},
      {"/opt/vite/bin/node", {}, std::nullopt, 3000},  // only the last component
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    // The view points into the case's own string, which outlives the call; an unset port_env
    // leaves env empty, meaning no PORT at all.
    if (c.port_env) env = *c.port_env;
    EXPECT_EQ(detect_port_hint(c.program, c.args, env), c.port)
        << c.program << " " << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(DetectPortHint, ReadsPortFromTheEnvironment) {
  ::setenv("PORT", "+8081", 1);
  EXPECT_EQ(detect_port_hint("node", {}), 8081);
  ::unsetenv("PORT");
  // Gives 3000 only if PORT is read afresh on each call; a value kept from the first call would
  // still give 8081.
  EXPECT_EQ(detect_port_hint("node", {}), 3000);
}

TEST(ParseListenPorts, ReadsLsofLines) {
  // The port follows the last colon, since "[::1]:5174" has others before it. Spaces after the
  // colon, a carriage return, a missing "(LISTEN)" and a missing final newline are all accepted,
  // while 70000 is dropped because it does not fit 16 bits.
  const std::string output =
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "node    41233 dev    23u  IPv4 0x1234      0t0  TCP 127.0.0.1:5173 (LISTEN)\n"
      "node    41233 dev    24u  IPv6 0x1235      0t0  TCP [::1]:5174 (LISTEN)\r\n"
      "python3   812 root    3u  IPv4  16452      0t0  TCP *:8000 (LISTEN)\n"
      "node    41233 dev    25u  IPv4 0x1236      0t0  TCP 127.0.0.1:9229 (LISTEN)\n"
      "garbage line without colon\n"
      "x:notaport\n"
      "x: 70000\n"
      "x:   8001";
  EXPECT_EQ(parse_listen_ports(output), (std::set<uint16_t>{5173, 5174, 8000, 8001, 9229}));
}

TEST(ChoosePort, HintThenSmallestButNeverTheDebugger) {
  struct Case {
    std::set<uint16_t> candidates;
    uint16_t hint;
    std::optional<uint16_t> port;
  };
  // 9229 is passed over when choosing the smallest, so {9229, 3001} gives 3001 and {9229} alone
  // gives nothing. It is still chosen when the hint itself names it.
  const std::vector<Case> cases = {
      {{3000, 5173}, 5173, 5173},   {{3000, 5173}, 4000, 3000}, {{9229, 3001}, 3000, 3001},
      {{9229}, 3000, std::nullopt}, {{9229}, 9229, 9229},       {{}, 3000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_port(c.candidates, c.hint), c.port);
}

TEST(DescendantPids, WalksDepthFirstFromTheNewestAndKeepsDiscoveryOrder) {
  // R has A and B; A has A1; B has B1. pgrep lists A before B.
  std::map<std::string, std::string> children = {
      {"1", "10\n20\n"}, {"10", "11\n"}, {"20", " 21 \r\n21\nnot-a-pid\n1\n"}};
  std::vector<std::string> asked;
  auto fake = [&](const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "pgrep");
    EXPECT_EQ(args.at(0), "-P");
    asked.push_back(args.at(1));
    return children.count(args[1]) ? children[args[1]] : std::string();
  };
  // Pids are listed as found but asked newest first: 1 yields 10 and 20, then 20 is asked and
  // yields 21, and only after 21 comes 10, which yields 11. The reply for 20 also repeats 21 and
  // names 1 again; without a check for pids already seen, that loop would never end.
  EXPECT_EQ(descendant_pids(1, fake), (std::vector<uint32_t>{1, 10, 20, 21, 11}));
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "20", "21", "10", "11"}));
}

TEST(DescendantPids, FindsARealTree) {
  Tree lone("sleep", {"30"});
  EXPECT_EQ(descendant_pids(static_cast<uint32_t>(lone.pid())),
            std::vector<uint32_t>{static_cast<uint32_t>(lone.pid())});

  // Each `wait` keeps its shell alive as the parent of its sleeps. The count is polled because the
  // shells fork only after the spawn has returned.
  Tree tree("sh", {"-c", "sleep 30 & (sleep 30 & wait) & wait"});
  // sh, two subshell/sleep children, and the inner sleep.
  EXPECT_TRUE(eventually([&] {
    return descendant_pids(static_cast<uint32_t>(tree.pid())).size() == 4;
  })) << descendant_pids(static_cast<uint32_t>(tree.pid())).size();
}

TEST(DetectPortFromChild, FindsTheChildsListener) {
  Tree server(kPython, {"-c", listen_script({5173})});
  // Nothing waits for the port here: polling has to cover the time before python binds it.
  EXPECT_EQ(detect_port_from_child(server.child(), 3000, fast()), 5173);
}

TEST(DetectPortFromChild, FindsAGrandchildBehindAShell) {
  // "; true" keeps sh from replacing itself with python.
  Tree shell("sh", {"-c", kPython + " -c \"" + listen_script({5174}) + "\"; true"});
  EXPECT_EQ(detect_port_from_child(shell.child(), 3000, fast()), 5174);
  // Shows that the shell is still there above python, so the port really was found one level down.
  EXPECT_GE(descendant_pids(static_cast<uint32_t>(shell.pid())).size(), 2u);
}

TEST(DetectPortFromChild, PrefersTheHint) {
  Tree server(kPython, {"-c", listen_script({3000, 5173})});
  // Both listen before the first look, or it may find 3000 alone.
  ASSERT_TRUE(kestrav_test::wait_for_port(5173));
  EXPECT_EQ(detect_port_from_child(server.child(), 5173, fast()), 5173);
  // No listener matches 4000, so the smallest port wins.
  EXPECT_EQ(detect_port_from_child(server.child(), 4000, fast()), 3000);
}

TEST(DetectPortFromChild, AZombieInTheTreeDoesNotHideThePort) {
  // The listener leaves an unreaped child: lsof then exits 1 although it
  // printed the listening socket.
  Tree server(kPython,
              {"-c", listen_script({4321}, "import os\nif os.fork() == 0: os._exit(0)\n")});
  auto pids = [&] { return descendant_pids(static_cast<uint32_t>(server.pid())); };
  ASSERT_TRUE(eventually([&] { return pids().size() == 2; }));
  std::string joined = std::to_string(pids()[0]) + "," + std::to_string(pids()[1]);
  // With -a lsof requires all the selections at once; without it, listeners of unrelated processes
  // would be listed too.
  std::vector<std::string> args = {"-nP", "-iTCP", "-sTCP:LISTEN", "-a", "-p", joined};
  ASSERT_TRUE(eventually([&] { return !run_system_tool("lsof", args).empty(); }));
  // The same call yields nothing once a zero exit status is demanded, which proves that lsof did
  // fail here.
  EXPECT_EQ(capture("lsof", args, ExitPolicy::kRequireSuccess), "");  // what the mend avoids
  EXPECT_EQ(detect_port_from_child(server.child(), 3000, fast()), 4321);
}

TEST(DetectPortFromChild, OnlyTheDebuggerPortKeepsPollingUntilTheDeadline) {
  Tree server(kPython, {"-c", listen_script({9229})});
  // Listening before the first look, so that every pass finds 9229.
  ASSERT_TRUE(kestrav_test::wait_for_port(9229));
  std::vector<std::string> listings;
  auto recording = [&](const std::string& program, const std::vector<std::string>& args) {
    std::string out = run_system_tool(program, args);
    if (program == "lsof") listings.push_back(out);
    return out;
  };

  // Pass follows pass: asked to stop only after the fourth, however long
  // each takes. The window only bounds a detection that never stops.
  Timings t = fast();
  t.detect_window = 60s;
  // The stop callback counts lsof runs, so it turns true only after four complete listings have
  // been recorded.
  EXPECT_EQ(detect_port_from_child(server.child(), 3000, t, recording,
                                   [&] { return listings.size() >= 4; }),
            std::nullopt);
  ASSERT_EQ(listings.size(), 4u);
  for (const auto& listing : listings) {
    // Rules out an empty listing as the reason for finding no port: 9229 was seen in every pass
    // and turned down.
    EXPECT_EQ(parse_listen_ports(listing), std::set<uint16_t>{9229}) << listing;
  }

  // Left alone, it polls until the deadline: not before it, and while the
  // child still runs.
  t.detect_window = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_port_from_child(server.child(), 3000, t, recording), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  auto exited = server.child().try_wait();
  // The outer result says whether the wait call worked; the inner optional stays empty while the
  // child runs.
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->has_value()) << "the child's exit ended detection, not the deadline";
}

TEST(DetectPortFromChild, AnExitedChildEndsDetectionWithoutLsof) {
  Tree done("true", {});
  // The child is left unreaped, so detection itself can still learn of the exit.
  done.await_exit();
  bool ran_lsof = false;
  auto recording = [&](const std::string& program, const std::vector<std::string>& args) {
    if (program == "lsof") ran_lsof = true;
    return run_system_tool(program, args);
  };
  EXPECT_EQ(detect_port_from_child(done.child(), 3000, fast(), recording), std::nullopt);
  EXPECT_FALSE(ran_lsof);
}

TEST(DetectPortFromChild, StopsWhenAsked) {
  Tree idle("sleep", {"30"});
  int passes = 0;
  auto started = std::chrono::steady_clock::now();
  // The callback says stop on its third call. Since sleep never listens, finishing within 2s shows
  // that the callback ended detection and not the 5s window.
  auto got = detect_port_from_child(idle.child(), 3000, fast(), run_system_tool,
                                    [&] { return ++passes > 2; });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace cli
