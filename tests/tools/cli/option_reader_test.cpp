/*
 * Feeds short argument lists to an OptionReader and compares everything it yields with expected
 * words. Read loops on Next until it returns false and turns each item into one string, so order,
 * kind, value and error are checked by a single vector comparison. The digits in the expected
 * words are positions in Read's option list.
 */
#include "tools/cli/option_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norv::tools {
namespace {

// Each item as one word: "o<index>=<value>", "o<index>:missing", "operand:<arg>"
// or "unknown:<arg>", followed by " !<error>" when the reader found one.
std::vector<std::string> Read(const std::vector<std::string>& args, bool doubleDashEnds = true) {
  // Index 0 answers to two names and takes a value, index 1 takes none, and index 2 takes a value
  // and, by its second true, may come again without a "given twice" error.
  OptionReader reader(args, {{{"-o", "--output"}, true}, {{"--progress"}, false}, {{"--key"}, true, true}},
                      doubleDashEnds);
  std::vector<std::string> items;
  OptionReader::Item item;
  while (reader.Next(item)) {
    switch (item.kind) {
      case OptionReader::ItemKind::kOption:
        // An empty value and an absent one must stay apart: "--output=" gives "o0=", a final "-o"
        // gives "o0:missing".
        items.push_back("o" + std::to_string(item.option) + (item.missingValue ? ":missing" : "=" + item.value));
        break;
      case OptionReader::ItemKind::kOperand:
        items.push_back("operand:" + item.arg);
        break;
      case OptionReader::ItemKind::kUnknownOption:
        items.push_back("unknown:" + item.arg);
        break;
    }
    if (!item.error.empty()) {
      // back() is this very item because every case above pushes one string; a new kind needs its
      // own case, or its error would land on the previous item.
      items.back() += " !" + item.error;
    }
  }
  return items;
}

TEST(OptionReaderTest, ReadsOptionsValuesAndOperandsInOrder) {
  static const struct {
    std::vector<std::string> args;
    bool doubleDashEnds;
    std::vector<std::string> items;
  } cases[] = {
      {{}, true, {}},
      {{"-o", "out", "file"}, true, {"o0=out", "operand:file"}},
      {{"--output=out", "--output="}, true, {"o0=out", "o0= !--output given twice"}},
      {{"-o", "a", "--output", "b"}, true, {"o0=a", "o0=b !--output given twice"}},  // one option, two names
      {{"--key", "a", "--key=b", "--key", "c"}, true, {"o2=a", "o2=b", "o2=c"}},     // a list
      {{"--progress", "--progress"}, true, {"o1=", "o1= !--progress given twice"}},
      {{"-o=out"}, true, {"unknown:-o=out"}},  // only a long name takes a joined value
      {{"--progress", "--progress=yes"}, true, {"o1=", "unknown:--progress=yes !--progress takes no value"}},
      {{"--prog", "--outputx=1"}, true, {"unknown:--prog", "unknown:--outputx=1"}},  // no abbreviations
      {{"-o", "-x"}, true, {"o0=-x"}},                                               // a value may start with '-'
      {{"file", "-o"}, true, {"operand:file", "o0:missing"}},
      {{"-", "", "-x"}, true, {"operand:-", "operand:", "unknown:-x"}},
      {{"--", "-o", "--"}, true, {"operand:-o", "operand:--"}},
      {{"--", "-o"}, false, {"unknown:--", "o0:missing"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.args, c.doubleDashEnds), c.items) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace norv::tools
