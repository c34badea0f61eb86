/*
 * Feeds the three JSON readers with tables of bodies and checks either the fields they return or
 * the whole error text, position included. Each reader hands back a result that holds a value or
 * an error string, so the loops first assert which of the two is there and then compare. Together
 * the rows pin down one grammar: a record is an object with named fields or an array with the
 * fields in order, unknown keys are skipped, and columns count bytes. The last test tries that
 * skipping on extreme nesting.
 */
#include "proxy/json_records.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

struct ErrorCase {
  std::string input;
  // Matched as a whole: a column that is off by one fails the row.
  std::string error;
};

// RegisterRouteRequest: every way a body can fail, with the exact text.
TEST(JsonRecords, RegisterRouteRequestErrors) {
  // The column is the number of bytes taken from the current line when the fault is noticed. In
  // {"name":"a","port":70000} the text before the number is 19 bytes and the number 5, hence
  // column 24; a missing field is noticed at the closing brace, hence 15 for {"name":"test"}. Keys
  // match by case, so "Name" is an unknown key and `name` is missing. With both fields absent,
  // `name` is reported. A repeated key fails as soon as the second key is read, before its value:
  // 12 + 6 bytes give column 18.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"name":"test"})", "missing field `port` at line 1 column 15"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"Name":"a","port":1})", "missing field `name` at line 1 column 21"},
      {R"({"name":"a","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":-0})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":3e3})",
       "invalid type: floating point `3000.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 39"},
      {R"({"name":"a","port":1e400})", "number out of range at line 1 column 24"},
      {R"({"name":"a","port":01})", "invalid number at line 1 column 21"},
      {R"({"name":"a","port":1e})", "invalid number at line 1 column 22"},
      {R"({"name":"a","port":1.})", "invalid number at line 1 column 22"},
      {R"({"name":"a","port":-})", "invalid number at line 1 column 21"},
      {R"({"name":"a","port":"x"})",
       "invalid type: string \"x\", expected u16 at line 1 column 22"},
      {R"({"name":"a","port":null})", "invalid type: null, expected u16 at line 1 column 23"},
      {R"({"name":"a","port":true})",
       "invalid type: boolean `true`, expected u16 at line 1 column 23"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"port":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"port":1,"name":{}})", "invalid type: map, expected a string at line 1 column 17"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","port":1,"port":2})", "duplicate field `port` at line 1 column 27"},
      {R"({"name":"a","port":1,})", "trailing comma at line 1 column 22"},
      {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
      {R"({"name":"a","port":1}})", "trailing characters at line 1 column 22"},
      // Positional form.
      {R"([])",
       "invalid length 0, expected struct RegisterRouteRequest with 2 elements at line 1 column 2"},
      {R"(["a"])",
       "invalid length 1, expected struct RegisterRouteRequest with 2 elements at line 1 column 5"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
      // Neither object nor array.
      {R"("x")",
       "invalid type: string \"x\", expected struct RegisterRouteRequest at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct RegisterRouteRequest at line 1 column 4"},
      {R"(7)",
       "invalid type: integer `7`, expected struct RegisterRouteRequest at line 1 column 1"},
      // Strings: escapes, surrogates, control characters, UTF-8.
      {R"({"name":"\x","port":1})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u12G4","port":1})", "invalid escape at line 1 column 15"},
      {R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"name":"\udc00","port":1})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"a\ud800","port":1})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name":"\ud800\n","port":1})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name":"\ud800\u0041","port":1})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"name\":\"a\nb\",\"port\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"\xff\",\"port\":1}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xc0\xaf\",\"port\":1}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\":\"\xed\xa0\x80\",\"port\":1}", "invalid unicode code point at line 1 column 13"},
      {"{\"x\":\"\xff\",\"name\":\"a\",\"port\":1}",
       "invalid unicode code point at line 1 column 8"},
      // Unknown keys are skipped whole, but must still be well-formed.
      {R"({"x":[1,],"name":"a","port":1})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"name":"a","port":1})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      // Lines and columns count bytes; a line feed starts column 0.
      {"{\n  \"name\": \"a\"\n}", "missing field `port` at line 3 column 1"},
      {"{\"name\":\"\xc3\xa9\",\n\"port\":\"x\"}",
       "invalid type: string \"x\", expected u16 at line 2 column 10"},
      // Type errors describe strings with their special characters escaped.
      {R"({"name":"a","port":"a\"b\\c\u0001\u00e9\n"})",
       "invalid type: string \"a\\\"b\\\\c\\u{1}\xc3\xa9\\n\", expected u16 at line 1 column 42"},
  };
  for (const auto& c : cases) {
    auto r = read_register_route_request(c.input);
    // Ends the test on a wrongly accepted row, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(JsonRecords, RegisterRouteRequestAccepted) {
  struct Case {
    std::string input;
    std::string name;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {R"({"name":"My App","port":3000})", "My App", 3000},
      {R"( { "port" : 0 , "name" : "" } )", "", 0},
      {R"({"name":"a","port":65535})", "a", 65535},
      {R"(["web",8080])", "web", 8080},
      {R"({"x":{"y":[1,-2.5e-3,{"z":null}],"w":"\ud83d\ude00"},"name":"a","port":1,"t":true})", "a",
       1},
      {R"({"name":"\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\","port":7})",
       "\xf0\x9f\x98\x80\xc3\xa9/\b\f\n\r\t\"\\", 7},
      {R"({"x":1e400,"name":"a","port":1})", "a", 1},  // skipped numbers are not evaluated
      {"\t\r\n{\"name\":\"a\",\"port\":1}\n", "a", 1},
  };
  for (const auto& c : cases) {
    auto r = read_register_route_request(c.input);
    // The error is streamed only when the assertion fails, which is the case where one exists.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    // The reader keeps the name as written: "My App" is not yet turned into the form used in host
    // names.
    EXPECT_EQ(r->name, c.name) << c.input;
    EXPECT_EQ(r->port, c.port) << c.input;
  }
}

TEST(JsonRecords, EnabledRequest) {
  // value() throws when the reader refused the input, so a wrong refusal fails the test here
  // without a separate assertion.
  EXPECT_EQ(read_enabled_request(R"({"enabled":true})").value().enabled, true);
  EXPECT_EQ(read_enabled_request(R"({"enabled":false,"other":1})").value().enabled, false);
  EXPECT_EQ(read_enabled_request(R"([true])").value().enabled, true);
  // Nothing is converted to a boolean: "yes" and 1 are type errors. A misspelt literal is reported
  // at the byte that breaks it, so {"enabled":nul} gives 15, the closing brace after 11 + 3 bytes.
  // A surplus element fails where it starts, at byte 8 of [true, 1].
  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `enabled` at line 1 column 2"},
      {R"({"Enabled":true})", "missing field `enabled` at line 1 column 16"},
      {R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"enabled":nul})", "expected ident at line 1 column 15"},
      {R"([])",
       "invalid length 0, expected struct EnabledRequest with 1 element at line 1 column 2"},
      {R"([true, 1])", "trailing characters at line 1 column 8"},
      {R"(true)",
       "invalid type: boolean `true`, expected struct EnabledRequest at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_enabled_request(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(JsonRecords, PersistedRoutes) {
  // Named and positional records may be mixed in one list, and in both forms the enabled flag may
  // be left out.
  auto list = read_persisted_routes(
      R"([{"name":"a","port":1},{"name":"B","port":2,"enabled":false},["c",3],["d",4,false]])");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_TRUE((*list)[0].enabled);  // absent: enabled
  EXPECT_EQ((*list)[1].name, "B");
  EXPECT_FALSE((*list)[1].enabled);
  // Two positional values are enough, because the flag falls back to true; with one value the port
  // is missing and the length error names all 3 fields.
  EXPECT_EQ((*list)[2].port, 3);
  EXPECT_TRUE((*list)[2].enabled);
  EXPECT_FALSE((*list)[3].enabled);
  EXPECT_TRUE(read_persisted_routes("[]").value().empty());

  // One bad record refuses the whole list. Its position counts from the start of the full text,
  // not of the record: the second record in the third row ends at 1 + 21 + 1 + 12 = 35 bytes. An
  // object at the top level is refused before a byte is taken, hence column 0.
  const std::vector<ErrorCase> cases = {
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":"a","port":"1"}])",
       "invalid type: string \"1\", expected u16 at line 1 column 23"},
      {R"([{"name":"a","port":1},{"name":"b"}])", "missing field `port` at line 1 column 35"},
      {R"([["a"]])",
       "invalid length 1, expected struct PersistedRoute with 3 elements at line 1 column 6"},
      {R"([["a",1,true,2]])", "trailing characters at line 1 column 14"},
      {R"([{"name":"a","port":1},])", "trailing comma at line 1 column 24"},
      {R"([{"name":"a","port":1}] [])", "trailing characters at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = read_persisted_routes(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// Deeply nested unknown values are skipped without recursion.
TEST(JsonRecords, DeepNestingIsSkippedSafely) {
  // A reader that used one stack frame per bracket would need a million of them here, more than a
  // usual thread stack holds.
  const size_t depth = 1'000'000;
  std::string input =
      R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"name":"a","port":1})";
  auto r = read_register_route_request(input);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The key after the nest is found, so the skip stopped at the matching last bracket and not
  // earlier.
  EXPECT_EQ(r->name, "a");

  // Here the input ends with a million arrays still open, which has to come back as an ordinary
  // error.
  std::string unclosed = R"({"x":)" + std::string(depth, '[');
  EXPECT_FALSE(read_register_route_request(unclosed).has_value());
}

}  // namespace
}  // namespace proxy
