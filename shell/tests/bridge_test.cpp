/*
 * Tests the bridge's message layer. parse_call turns the JSON text the injected script posts into
 * a RawCall holding token, document URL, command, arguments and optional decoded bytes. Anything
 * malformed is rejected with an "invalid IPC message" error. The same depth limit, kMaxDepth,
 * bounds parse_call's arguments and is_json_value. Also checked are base64_decode, the
 * one-character outcome prefix of encode_reply, and the secret carried by injected_script.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

#include "varnek_shell/injected_script.hpp"

namespace varnek_shell::bridge {
namespace {

// The arguments keep their written key order, "z" before "a", unlike the sorted order an own
// handler sees in the dispatch tests.
TEST(ParseCall, ReadsTheFieldsAndKeepsTheArgumentOrder) {
  const auto call = parse_call(
      R"({"t":"tok","u":"varnek://localhost/","c":"plugin:event|emit","a":{"z":1,"a":2}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->token, "tok");
  EXPECT_EQ(call->document_url, "varnek://localhost/");
  EXPECT_EQ(call->command, "plugin:event|emit");
  EXPECT_EQ(call->args.dump(), R"({"z":1,"a":2})");
  EXPECT_FALSE(call->bytes.has_value());
}

// Without "a" the arguments become an empty object, not null.
TEST(ParseCall, MissingArgumentsAreAnEmptyObject) {
  const auto call = parse_call(R"({"t":"","u":"","c":"x"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->args.dump(), "{}");
}

// "b" is base64 and arrives decoded as the listed bytes.
TEST(ParseCall, BytesArriveDecoded) {
  const auto call = parse_call(R"({"t":"","u":"","c":"x","b":"AQID+g=="})");
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(call->bytes.has_value());
  EXPECT_EQ(*call->bytes, (std::vector<std::uint8_t>{1, 2, 3, 250}));
}

TEST(ParseCall, MalformedMessagesAreErrors) {
  // Each is refused: empty or non-object text, an object without fields, a non-string "t", no "u",
  // a null "c", bad or non-string base64, and text after the object.
  for (const char* message :
       {"", "42", "not json", "[]", "{}", R"({"t":1,"u":"","c":"x"})", R"({"t":"","c":"x"})",
        R"({"t":"","u":"","c":null})", R"({"t":"","u":"","c":"x","b":"***"})",
        R"({"t":"","u":"","c":"x","b":7})", R"({"t":"","u":"","c":"x"} trailing)"}) {
    const auto call = parse_call(message);
    ASSERT_FALSE(call.has_value()) << message;
    EXPECT_TRUE(call.error().starts_with("invalid IPC message")) << call.error();
  }
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Objects inside objects, `levels` in all.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  return text + "{}" + std::string(levels - 1, '}');
}

// kMaxDepth levels of arrays inside the envelope object still parse, so the limit counts the
// arguments' nesting and not the envelope. One level more, or a hundred thousand, gives the same
// error.
TEST(ParseCall, ArgumentsNestedDeeperThanTheLimitAreAnError) {
  const auto message = [](std::size_t levels) {
    return R"({"t":"","u":"","c":"x","a":)" + nested(levels) + "}";
  };
  const auto deepest = parse_call(message(kMaxDepth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(deepest->args.dump(), nested(kMaxDepth));
  for (const std::size_t levels : {std::size_t{kMaxDepth + 1}, std::size_t{100'000}}) {
    const auto call = parse_call(message(levels));
    ASSERT_FALSE(call.has_value()) << levels;
    EXPECT_EQ(call.error(), "invalid IPC message: nested too deeply") << levels;
  }
}

// Surrounding whitespace is allowed and a second value after the first is not. Arrays and objects
// share the same depth limit.
TEST(IsJsonValue, AcceptsJsonTextsNestedUpToTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  for (const Case& c :
       {Case{"null", "null", true}, Case{"spaced", " {\"a\": [1, \"x\"]}\n", true},
        Case{"deepest", nested(kMaxDepth), true}, Case{"deepest_objects", objects(kMaxDepth), true},
        Case{"objects_one_too_deep", objects(kMaxDepth + 1), false},
        Case{"one_too_deep", nested(kMaxDepth + 1), false},
        Case{"very_deep", nested(100'000), false}, Case{"empty", "", false},
        Case{"not_json", "alert(1)", false}, Case{"trailing", "[1] [2]", false}}) {
    EXPECT_EQ(is_json_value(c.text), c.accepted) << c.name;
  }
}

// Standard alphabet with "=" padding; a lone character and the URL-safe "-" and "_" are refused.
TEST(Base64, Table) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  for (const auto& c : std::initializer_list<Case>{{"", {}},
                                                   {"AA==", {0}},
                                                   {"AAE=", {0, 1}},
                                                   {"AAEC", {0, 1, 2}},
                                                   {"/w==", {255}},
                                                   {"+/+/", {0xFB, 0xFF, 0xBF}}}) {
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  EXPECT_FALSE(base64_decode("A").has_value());
  EXPECT_FALSE(base64_decode("A-B_").has_value());
}

// '1' marks success and '0' failure; the text follows unchanged.
TEST(Reply, EncodesTheOutcomeInTheFirstCharacter) {
  EXPECT_EQ(encode_reply(true, R"({"a":1})"), R"(1{"a":1})");
  EXPECT_EQ(encode_reply(false, "Command x not found"), "0Command x not found");
}

TEST(InjectedScript, CarriesTheTokenAsAStringAndDefinesOneObject) {
  const auto script = injected_script("ab\"cd");
  // The quote in the token is escaped, so the secret stays one JavaScript string literal.
  EXPECT_NE(script.find(R"(var TOKEN = "ab\"cd";)"), std::string::npos);
  EXPECT_NE(script.find("'__varnek_ipc__'"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.varnek_ipc"), std::string::npos);
}

// What the build hashes is what every run injects, apart from the run's secret.
TEST(InjectedScript, TheToolsGetTheScriptWithAnEmptySecret) {
  // An empty secret yields exactly the script the tools are given.
  EXPECT_EQ(varnek_shell::injected_script_without_secret(), injected_script(""));
}

}  // namespace
}  // namespace varnek_shell::bridge
