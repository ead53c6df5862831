#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace norv::tools {

// Reads a command's arguments in their order, one at a time, so that the
// command reports the first wrong one, the way getopt_long does: "--" ends
// the options, a long name takes its value joined ("--name=VALUE") or as the
// next argument, a short one as the next argument. An argument of two or
// more characters starting with '-' is an option; everything else is an
// operand.
class OptionReader {
 public:
  struct Option {
    std::vector<std::string> names;  // e.g. {"-o", "--output"}
    bool takesValue = false;         // the next argument, or "--name=VALUE" for a long name
    bool repeatable = false;         // may be given more than once (e.g. a list of keys)
  };

  enum class ItemKind { kOption, kOperand, kUnknownOption };

  struct Item {
    ItemKind kind = ItemKind::kOperand;
    size_t option = 0;          // for kOption: the index into the options given
    std::string arg;            // the argument as written
    std::string value;          // an option's value
    bool missingValue = false;  // the option's name was the last argument
    // Set when the item itself is wrong whatever the command does with it:
    // an option given again ("-o given twice"), or a value joined to an
    // option that takes none. Commands report it as a usage error.
    std::string error;
  };

  OptionReader(const std::vector<std::string>& args, std::vector<Option> options, bool doubleDashEndsOptions = true)
      : args_(args),
        options_(std::move(options)),
        doubleDashEndsOptions_(doubleDashEndsOptions),
        seen_(options_.size(), false) {}

  // The next item; false when every argument was read.
  [[nodiscard]] bool Next(Item& item);

 private:
  [[nodiscard]] bool Match(const std::string& arg, Item& item);
  void TakeNextAsValue(Item& item);

  const std::vector<std::string>& args_;
  std::vector<Option> options_;
  bool doubleDashEndsOptions_;
  std::vector<bool> seen_;
  size_t next_ = 0;
  bool optionsEnded_ = false;
};

}  // namespace norv::tools
