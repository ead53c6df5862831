#include "driver/shell_quote.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/scratch_test.h"

namespace norv::upgrader {
namespace {

using norv::test::WriteFile;

// Empty text stays empty, so it gives the shell no word at all. A leading dash needs no quotes, as
// they would not stop a program from taking it as an option.
TEST(QuoteForShell, LeavesPlainPathsUnchanged) {
  static const char* const plain[] = {
      "", "/tmp/wdfeed", "/tmp/", "wdfeed", "/tmp/wd-feed_2.bin", "-x", "/tmp/-n", "ABCxyz0189",
  };
  for (const char* text : plain) {
    EXPECT_EQ(QuoteForShell(text), text);
  }
}

// A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: a'b becomes 'a'\''b'.
TEST(QuoteForShell, QuotesEverythingElseInSingleQuotes) {
  static const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"/tmp/wd feed", "'/tmp/wd feed'"},
      {"/tmp/a'b", "'/tmp/a'\\''b'"},
      {"'", "''\\'''"},
      {"/tmp/$(reboot)", "'/tmp/$(reboot)'"},
      {"/tmp/`id`", "'/tmp/`id`'"},
      {"/tmp/x;rm -rf /", "'/tmp/x;rm -rf /'"},
      {"/tmp/a\nb", "'/tmp/a\nb'"},
      {"-x y", "'-x y'"},
      {"/tmp/*", "'/tmp/*'"},
      {"/tmp/\\", "'/tmp/\\'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteForShell(c.text), c.quoted) << c.text;
  }
}

// What a real shell makes of the quoted text: exactly one word, the original.
class QuoteThroughShell : public test::ScratchTest {
 protected:
  std::string ShellWord(const std::string& quoted) {
    // A file in the working directory makes an unquoted glob visible.
    WriteFile(Path("globbed"), "");
    const std::string command = "printf '%s|' " + quoted;
    const test::ProgramRun run = test::RunProgram({"/bin/sh", "-c", command}, root_, root_);
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    return run.out;
  }
};

// Left unquoted, "/tmp/wd feed" would print as "/tmp/wd|feed|" instead of "/tmp/wd feed|".
TEST_F(QuoteThroughShell, YieldsTheOriginalAsOneWord) {
  static const char* const texts[] = {
      "/tmp/wdfeed",
      "/tmp/wd feed",
      "/tmp/a'b",
      "''",
      "/tmp/$(echo pwned)",
      "/tmp/$HOME",
      "/tmp/`echo pwned`",
      "/tmp/x;echo pwned",
      "/tmp/a\nb",
      "/tmp/a\tb",
      "-n",
      "-x y",
      "*",
      "/tmp/?[a]",
      "a\\b",
      "\"quoted\"",
      "a&b|c>d<e",
      "~root",
      "#comment",
      "!",
      "{a,b}",
  };
  for (const char* text : texts) {
    // printf repeats its format once per word, so "|" marks the word count.
    EXPECT_EQ(ShellWord(QuoteForShell(text)), std::string(text) + "|") << text;
  }
}

}  // namespace
}  // namespace norv::upgrader
