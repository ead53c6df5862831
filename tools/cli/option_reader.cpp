/*
 * Sorts arguments into options and operands, one item per call of Next. Match finds the name and
 * fetches its value; a value in the next argument moves the shared position on, so Next does not
 * read it again. A wrong item does not end the reading, so callers must check its error.
 */
#include "tools/cli/option_reader.h"

namespace norv::tools {

bool OptionReader::Next(Item& item) {
  while (next_ < args_.size()) {
    const std::string& arg = args_[next_++];
    if (!optionsEnded_ && doubleDashEndsOptions_ && arg == "--") {
      optionsEnded_ = true;
      continue;
    }
    // Cleared so that no value or error of the previous item remains.
    item = Item();
    item.arg = arg;
    // A lone "-" is too short for an option and counts as an operand.
    if (optionsEnded_ || arg.size() < 2 || arg[0] != '-') {
      item.kind = ItemKind::kOperand;
    } else if (!Match(arg, item)) {
      item.kind = ItemKind::kUnknownOption;
    }
    return true;
  }
  return false;
}

// getopt's way: the next argument is the value even when it starts with '-'.
void OptionReader::TakeNextAsValue(Item& item) {
  if (next_ < args_.size()) {
    item.value = args_[next_++];
  } else {
    item.missingValue = true;
  }
}

bool OptionReader::Match(const std::string& arg, Item& item) {
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& option = options_[i];
    for (const std::string& name : option.names) {
      const bool isLong = name.size() > 2 && name.compare(0, 2, "--") == 0;
      // The name must be followed directly by "=": "--key=a=b" gives --key the value "a=b", while
      // "--keys" does not match.
      const bool joined =
          isLong && arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=';
      if (arg != name && !joined) {
        continue;
      }
      if (joined && !option.takesValue) {
        item.error = name + " takes no value";
        return false;
      }
      item.kind = ItemKind::kOption;
      item.option = i;
      if (seen_[i] && !option.repeatable) {
        item.error = name + " given twice";
      }
      seen_[i] = true;
      if (joined) {
        item.value = arg.substr(name.size() + 1);
      } else if (option.takesValue) {
        TakeNextAsValue(item);
      }
      return true;
    }
  }
  return false;
}

}  // namespace norv::tools
