// Calling a page command as the page bridge does, and waiting for its one
// answer while the fake shell's main thread runs.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_bridge.h"
#include "fake_shell.h"

namespace kestrav_test {

inline app::CommandAnswer call_command(const app::CommandEnv& env, FakeShell& shell,
                                       std::string_view name,
                                       const nlohmann::json& args = nlohmann::json::object()) {
  std::optional<app::CommandAnswer> answer;
  int answers = 0;
  app::dispatch_command(env, name, args, [&](app::CommandAnswer a) {
    answer = std::move(a);
    ++answers;
  });
  EXPECT_TRUE(shell.run_main_until([&] { return answer.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(answers, 1);
  return answer.value_or(tl::unexpected(std::string("no answer")));
}

/// The answer's compact JSON text, or "error: <text>".
inline std::string answer_text(const app::CommandAnswer& a) {
  return a ? a->dump() : "error: " + a.error();
}

}  // namespace kestrav_test
