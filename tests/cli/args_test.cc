/*
 * Tests how the launcher reads its command line, using tables of inputs with the expected value or
 * exact error text. Route names and ports are first checked alone, through route_name and
 * parse_port; the command-line table then shows how both fit in with options, the "--" separator
 * and the command to run. The last test pins the layout of the help text.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

// Letters become lower case, digits stay, and each run of other bytes becomes one "-"; a "-" at
// either end is dropped. "My App_2" thus gives "my", "-" for the space, "app", "-" for the
// underscore and "2". If nothing is left, the name is refused.
TEST(RouteName, FollowsTheNameRule) {
  struct Case {
    std::string arg;
    std::string name;  // "" means refused
  };
  const std::vector<Case> cases = {
      {"web", "web"},
      {"My App_2", "my-app-2"},
      {"-x-", "x"},
      {"a--b", "a-b"},  // a run of other bytes gives one "-"
      {"a - b", "a-b"},
      {"caf\xC3\xA9s", "caf-s"},  // each byte of a two-byte letter, one "-"
      {"a\xC3\xA9"
       "b",
       "a-b"},
      {"API.v2", "api-v2"},
      {"123", "123"},
      {"- -", ""},
      {"", ""},
      {"\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    auto got = route_name(c.arg);
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error(), "kestrav route name must include at least one letter or number");
    } else {
      ASSERT_TRUE(got) << c.arg;
      EXPECT_EQ(*got, c.name) << c.arg;
    }
  }
}

// The name is the first label of "<name>.localhost": at most 63 characters
// once the name rule has run.
TEST(RouteName, NoLongerThanADnsLabel) {
  const std::string a63(63, 'a');
  struct Case {
    std::string arg;
    bool accepted;
  };
  // The limit applies to the finished name, not to the argument. 31 letters, one "-" for the run
  // and 31 letters make 63 and pass; with 32 letters in front it is 64 and fails. The name is
  // refused, not cut short.
  const std::vector<Case> cases = {
      {a63, true},
      {a63 + "b", false},
      {"--" + a63 + " !", true},  // outer "-" go before the count
      {std::string(31, 'a') + " \xC3\xA9 " + std::string(31, 'b'), true},  // one "-" for the run
      {std::string(32, 'a') + "." + std::string(31, 'b'), false},
      {std::string(100000, 'x'), false},
  };
  for (const auto& c : cases) {
    auto got = route_name(c.arg);
    // Prints the length instead of the argument, since one argument is 100000 characters long.
    EXPECT_EQ(got.has_value(), c.accepted) << c.arg.size();
    if (got) {
      EXPECT_LE(got->size(), 63u);
    } else {
      EXPECT_EQ(got.error(), "kestrav route name must be at most 63 characters long");
    }
  }
}

// The whole text has to be digits, with at most a leading "+": blanks, a minus sign or trailing
// letters are refused. A number too large is refused as well and does not wrap around, so 65536
// does not turn into 0 nor the long row of nines into some port.
TEST(ParsePort, AcceptsOnlyNonZero16BitDecimals) {
  struct Case {
    std::optional<std::string> value;
    // 0 can serve as the mark for refusal because port 0 is itself refused.
    int port;  // 0 means refused
  };
  const std::vector<Case> cases = {
      {"3000", 3000},
      {"+8080", 8080},
      {"65535", 65535},
      {"1", 1},
      {"0", 0},
      {"65536", 0},
      {"", 0},
      {std::nullopt, 0},
      {"30a", 0},
      {" 30", 0},
      {"-1", 0},
      {"+", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value;
    // An empty optional stands for an option with no argument after it. It is refused with the
    // same message as an empty string.
    if (c.value) value = *c.value;
    auto got = parse_port(value, "-p");
    if (c.port == 0) {
      ASSERT_FALSE(got) << c.value.value_or("<none>");
      EXPECT_EQ(got.error(), "kestrav expected a valid port after -p");
    } else {
      ASSERT_TRUE(got) << *c.value;
      EXPECT_EQ(*got, c.port);
    }
  }
}

// The first argument is the route name unless it asks for help or the version; that is why
// "--port=3000" in first place becomes the name "port-3000". Port options count only between the
// name and the command, and the last one wins: "--port 3000 --port=4000" gives 4000. "--" ends the
// options, so what follows is the command even if it looks like an option. After the name, "-h" is
// a command as well.
TEST(ParseCommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    // When this is set, the action beside it is only a filler: the loop moves on before comparing
    // it.
    std::string error;  // set: parsing fails with this text
    std::string name;
    std::optional<uint16_t> port;
    std::string program;
    std::vector<std::string> program_args;
  };
  const std::string usage = "Usage: kestrav <name> [--port <port>] <command> [...args]";
  const std::vector<Case> cases = {
      {{}, Action::kHelp},
      {{"-h"}, Action::kHelp},
      {{"--help", "web", "x"}, Action::kHelp},
      {{"-V", "extra"}, Action::kVersion},
      {{"--version"}, Action::kVersion},
      {{"web", "npm", "run", "dev"}, Action::kRun, "", "web", std::nullopt, "npm", {"run", "dev"}},
      {{"web", "--port", "3000", "--port=4000", "npm", "start"},
       Action::kRun,
       "",
       "web",
       4000,
       "npm",
       {"start"}},
      {{"web", "-p", "+5000", "npm"}, Action::kRun, "", "web", 5000, "npm", {}},
      // Options stop at the command; a later -p belongs to it.
      {{"web", "vite", "-p", "1"}, Action::kRun, "", "web", std::nullopt, "vite", {"-p", "1"}},
      {{"web", "--", "-p", "3000"}, Action::kRun, "", "web", std::nullopt, "-p", {"3000"}},
      {{"web", "-p", "1", "--", "--port", "2"}, Action::kRun, "", "web", 1, "--port", {"2"}},
      {{"web", "-h"}, Action::kRun, "", "web", std::nullopt, "-h", {}},
      {{"web", "-V"}, Action::kRun, "", "web", std::nullopt, "-V", {}},
      {{"-x-", "true"}, Action::kRun, "", "x", std::nullopt, "true", {}},
      {{"--port=3000", "true"}, Action::kRun, "", "port-3000", std::nullopt, "true", {}},
      // Errors.
      {{"web"}, Action::kRun, usage},
      {{"web", "--port", "3000"}, Action::kRun, usage},
      {{"web", "--"}, Action::kRun, usage},
      {{"web", "--port", "0", "npm", "start"},
       Action::kRun,
       "kestrav expected a valid port after --port"},
      {{"web", "-p"}, Action::kRun, "kestrav expected a valid port after -p"},
      {{"web", "--port="}, Action::kRun, "kestrav expected a valid port after --port"},
      {{"web", "--port=abc", "npm"}, Action::kRun, "kestrav expected a valid port after --port"},
      {{"web", "-p", "70000", "npm"}, Action::kRun, "kestrav expected a valid port after -p"},
      {{"- -", "npm"},
       Action::kRun,
       "kestrav route name must include at least one letter or number"},
  };
  for (const auto& c : cases) {
    std::ostringstream label;
    // The brackets show where each argument starts and ends, so "- -" can be told from two
    // separate dashes.
    for (const auto& a : c.args) label << '[' << a << ']';
    auto got = parse_command_line(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << label.str();
      EXPECT_EQ(got.error(), c.error) << label.str();
      continue;
    }
    ASSERT_TRUE(got) << label.str() << ": " << got.error();
    EXPECT_EQ(got->action, c.action) << label.str();
    // Help and version ignore the remaining arguments, so the run fields have nothing to compare.
    if (c.action != Action::kRun) continue;
    EXPECT_EQ(got->run.name, c.name) << label.str();
    EXPECT_EQ(got->run.port, c.port) << label.str();
    EXPECT_EQ(got->run.program, c.program) << label.str();
    EXPECT_EQ(got->run.args, c.program_args) << label.str();
  }
}

TEST(HelpText, KeepsItsColumns) {
  std::istringstream lines(help_text());
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Has to stop the test on failure, because the checks below index lines up to 15.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all[0], "kestrav " KESTRAV_VERSION);
  // Searching from column 19 for the first non-blank and finding it at 22 means that columns 19 to
  // 21 are blank and the descriptions line up at 22, counted from 0.
  for (size_t i : {8, 9, 10}) EXPECT_EQ(all[i].find_first_not_of(' ', 19), 22u) << all[i];
  // The "#" notes of the last three lines have to line up at column 44 in the same way.
  for (size_t i : {13, 14, 15}) EXPECT_EQ(all[i].find('#'), 44u) << all[i];
  EXPECT_EQ(version_line(), "kestrav " KESTRAV_VERSION "\n");
}

}  // namespace
}  // namespace cli
