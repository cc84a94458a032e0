/*
 * Checks the reply rule against a table of handler results and expected bytes, then runs real
 * records through the encoder and the rule together. Bodies are compared as exact text, so key
 * order, number form and escaping are all part of what is pinned down.
 */
#include <gtest/gtest.h>

#include "internal/network/web/api_template.h"
#include "model/dataplane.h"
#include "model/management.h"

namespace vantle::util {
namespace {

TEST(APITemplateTest, ReplyRule) {
  // An empty err stands for a handler that succeeded, so the body alone decides. The one case with
  // an error pairs it with a valid success body to show that the error wins.
  struct Case {
    const char* name;
    Error err;
    std::string body;
    int want_status;
    const char* want_body;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come back changed if
  // integers passed through floating point; the other two are the lowest signed and highest
  // unsigned 64-bit values. The "too deep" body is well-formed JSON with 600 nested arrays, so it
  // is refused for its depth and not its syntax.
  const Case cases[] = {
      {"error wins over any body", Error::New("boom <x>"), R"({"status":true})", 503,
       R"({"status":false,"err_message":"boom \u003cx\u003e"})"},
      {"success: keys sorted", {}, R"({"b":1,"a":2,"status":true})", 200,
       R"({"a":2,"b":1,"status":true})"},
      {"success: nested objects sorted, arrays kept", {}, R"({"status":true,"z":{"y":1,"x":[3,1]}})",
       200, R"({"status":true,"z":{"x":[3,1],"y":1}})"},
      {"success: 64-bit integers exact", {},
       R"({"status":true,"tx":9007199254740993,"rx":-9223372036854775808,"u":18446744073709551615})",
       200, R"({"rx":-9223372036854775808,"status":true,"tx":9007199254740993,"u":18446744073709551615})"},
      {"success: floats and escaping", {}, R"({"status":true,"l":1.50,"e":1e2,"s":"<&>"})", 200,
       R"({"e":100,"l":1.5,"s":"\u003c\u0026\u003e","status":true})"},
      {"failure with code: other keys dropped", {},
       R"({"status":false,"err_message":"no","err_code":"controller_unreachable","x":1})", 200,
       R"({"status":false,"err_message":"no","err_code":"controller_unreachable"})"},
      {"failure without code", {}, R"({"status":false,"err_message":"no"})", 200,
       R"({"status":false,"err_message":"no"})"},
      {"failure with empty code", {}, R"({"status":false,"err_message":"no","err_code":""})", 200,
       R"({"status":false,"err_message":"no"})"},
      {"failure without message", {}, R"({"status":false,"err_code":5})", 200,
       R"({"status":false,"err_message":""})"},
      {"empty body", {}, "", 503, R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"array body", {}, "[]", 503, R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"string body", {}, R"("status")", 503, R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"number body", {}, "1", 503, R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"malformed body", {}, R"({"status":true)", 503,
       R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"no status key", {}, R"({"a":1})", 503, R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"status not boolean", {}, R"({"status":"true"})", 503,
       R"({"status":false,"err_message":"json.Unmarshal Error"})"},
      {"too deep", {}, R"({"status":true,"a":)" + std::string(600, '[') + std::string(600, ']') + "}", 503,
       R"({"status":false,"err_message":"json.Unmarshal Error"})"},
  };
  for (const auto& c : cases) {
    const APIReply r = APITemplate(c.err, c.body);
    EXPECT_EQ(r.status_code, c.want_status) << c.name;
    EXPECT_EQ(r.body, c.want_body) << c.name;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << c.name;
  }
}

TEST(APITemplateTest, HandlerOutputPassesThrough) {
  model::dataplane::ExitNodeModeOutput out{true, true};
  const std::string bytes = InterfaceConvertToBytes(out);
  // The encoder ends its text with a newline; the reply below lacks it because the body is parsed
  // and written again.
  EXPECT_EQ(bytes, "{\"enable\":true,\"status\":true}\n");
  const APIReply r = APITemplate({}, bytes);
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, R"({"enable":true,"status":true})");

  const std::string err = InterfaceConvertToBytes(model::ErrorMsg{false, "a & b", "c"});
  // The record's own field order is kept here, with status first, whereas a success body has its
  // keys sorted.
  EXPECT_EQ(err, "{\"status\":false,\"err_message\":\"a \\u0026 b\",\"err_code\":\"c\"}\n");
  // The escaped ampersand is decoded by the parse and escaped once on writing, so it does not come
  // out escaped twice.
  EXPECT_EQ(APITemplate({}, err).body, R"({"status":false,"err_message":"a \u0026 b","err_code":"c"})");
}

}  // namespace
}  // namespace vantle::util
