#include "common/json_check.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"

namespace norv::io {
namespace {

TEST(IsJsonObject, AcceptsWellFormedObjects) {
  // Depth counts the outer object too: one object around kJsonMaxDepth - 1 arrays just reaches the
  // limit and passes, while the refusing table goes one array deeper.
  const std::string cases[] = {
      "{}",
      " \t\r\n{ }\n",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"n":[0,-0,12,-3.25,1e5,1E+2,2.5e-3]})",
      R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uDC80"})",
      "{\"utf8\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"":[[],{}]})",
      std::string(kJsonMaxDepth - 1, '[').insert(0, "{\"deep\":") + std::string(kJsonMaxDepth - 1, ']') + "}",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(IsJsonObject(text)) << text;
  }
}

TEST(IsJsonObject, RefusesAnythingElse) {
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "1",
      "null",
      "{",
      "{}}",
      "{} {}",
      "{}x",
      R"({"a"})",
      R"({"a":})",
      R"({"a":1,})",
      R"({"a":[1,]})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":NaN})",
      R"({"a":tru})",
      R"({"a":nulll})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\u12"})",
      R"({"a":"open)",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"new\nline\"}",
      std::string("{\"a\":\"nul\0\"}", 11),
      std::string("{}\0", 3),
      "{\"a\":\"\xff\"}",          // not UTF-8
      "{\"a\":\"\xc0\xaf\"}",      // overlong
      "{\"a\":\"\xed\xa0\x80\"}",  // a surrogate in UTF-8
      "{\"a\":\"\xc3\"}",          // cut sequence
      std::string(kJsonMaxDepth, '[').insert(0, "{\"deep\":") + std::string(kJsonMaxDepth, ']') + "}",
      std::string(100000, '[').insert(0, "{\"deep\":"),
  };
  for (const std::string& text : cases) {
    // One refused text has over 100000 characters, so the message shows just its start.
    EXPECT_FALSE(IsJsonObject(text)) << text.substr(0, 80);
  }
}

// Whatever the writer produces, the checker accepts, bytes that are not
// UTF-8 included.
TEST(IsJsonObject, AcceptsWhatTheWriterWrites) {
  JsonWriter writer;
  writer.BeginObject().Key("path").String("/usr/\xff\x01odd\"name\\").Key("list").BeginArray();
  writer.SignedNumber(-5).Number(18446744073709551615u).Bool(true).Null().EndArray().EndObject();
  EXPECT_TRUE(IsJsonObject(writer.Text())) << writer.Text();
}

// Only a top-level member counts, the first of its name, and only in a
// whole document; its value comes back as written.
TEST(FindJsonMember, FindsTheFirstTopLevelMemberOfAWholeObject) {
  const struct {
    std::string text;
    std::string value;  // "": not found
  } cases[] = {
      {R"({"a":1,"stage":"unpack"})", R"("unpack")"},
      {R"({ "stage" : {"x": [1, 2]} , "b":null})", R"({"x": [1, 2]})"},
      {R"({"stage":1,"stage":2})", "1"},
      {R"({"inner":{"stage":"deep"},"stage":"top"})", R"("top")"},
      {R"({"inner":{"stage":"deep"}})", ""},
      {R"({"text":""stage":1"})", ""},
      {R"({"st\u0061ge":1})", ""},  // a name is matched as written
      {R"({"stage":"cut")", ""},
      {R"(["stage",1])", ""},
  };
  for (const auto& c : cases) {
    std::string value = "unchanged";
    EXPECT_EQ(FindJsonMember(c.text, "stage", value), !c.value.empty()) << c.text;
    EXPECT_EQ(value, c.value.empty() ? "unchanged" : c.value) << c.text;
  }
}

TEST(JsonPlainString, TakesOnlyAStringWithoutEscapes) {
  std::string text = "unchanged";
  EXPECT_TRUE(JsonPlainString(R"("gw-200")", text));
  EXPECT_EQ(text, "gw-200");
  for (const std::string& value :
       {std::string(R"("a\"b")"), std::string("12"), std::string("null"), std::string("\"")}) {
    text = "unchanged";
    EXPECT_FALSE(JsonPlainString(value, text)) << value;
    EXPECT_EQ(text, "unchanged");
  }
}

}  // namespace
}  // namespace norv::io
