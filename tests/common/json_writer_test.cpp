/*
 * Compares the exact text that JsonString and JsonWriter produce. The first test covers the
 * escaping of single strings; the second chains one document through nested and empty containers
 * to check where commas go. Since whole texts are compared, a change in spacing, member order or
 * the spelling of an escape fails here.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::io {
namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsBytesThatAreNotUtf8) {
  static const struct {
    std::string input;
    const char* expected;
  } cases[] = {
      {"/usr/bin/su", R"("/usr/bin/su")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("nul\0x\x1f\x7f", 7), R"("nul\u0000x\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a truncated sequence, an overlong
      // '/', an encoded surrogate, and a value beyond U+10FFFF.
      {"\x80", R"("\udc80")"},
      {"x\xc3", R"("x\udcc3")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.input), c.expected) << c.expected;
  }
}

TEST(JsonWriter, SeparatesMembersAndNestsContainers) {
  JsonWriter json;
  // 4294967296 is 2^32, one more than 32 bits hold. Raw adds its text without quotes or escapes.
  json.BeginObject()
      .Key("name")
      .String("ud1")
      .Key("size")
      .Number(4294967296u)
      .Key("status")
      .SignedNumber(-1)
      .Key("entries")
      .BeginArray()
      .String("/a")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("ok")
      .Bool(false)
      .Key("reason")
      .Null()
      .Key("validator")
      .Raw(R"({"checked":3})")
      .EndObject();
  EXPECT_EQ(json.Text(), R"({"name":"ud1","size":4294967296,"status":-1,"entries":["/a",{},[]],"ok":false,)"
                         R"("reason":null,"validator":{"checked":3}})"
                         "\n");
}

}  // namespace
}  // namespace norv::io
