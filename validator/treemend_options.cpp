/*
 * Turns treemend's argument list into a TreemendOptions and builds the usage text.
 * ParseTreemendOptions walks the arguments once: what looks like an option is looked up by Find
 * and stored by Apply, the rest become operands. Faults of a single option are found during the
 * walk, while Consistent judges the combination after it, and only when an option was given. The
 * first fault ends the parse with its text in error.
 */
#include "validator/treemend_options.h"

#include <cstddef>

namespace norv::upgrader {
namespace {

enum class Name { kCheck, kJson, kHelp, kVersion, kFormats, kResultFile };

struct OptionName {
  const char* longName;
  const char* shortName;  // nullptr: none
  Name name;
  bool takesValue;
};

// Find matches against these rows and Apply switches on the Name, so a new option needs a row, an
// enumerator and a case. Messages quote longName: "-h -h" is reported as '--help' given more than
// once.
const OptionName kOptions[] = {
    {"--check", nullptr, Name::kCheck, false},
    {"--json", nullptr, Name::kJson, false},
    {"--help", "-h", Name::kHelp, false},
    {"--version", nullptr, Name::kVersion, false},
    {"--formats", nullptr, Name::kFormats, false},  // asked by fwpilot of the device's own treemend
    {"--result-file", nullptr, Name::kResultFile, true},
};

// The flag itself remembers that the option was seen, so a second use finds it true and fails.
bool Set(bool& flag, const std::string& written, std::string& error) {
  if (flag) {
    error = "option '" + written + "' given more than once";
    return false;
  }
  flag = true;
  return true;
}

// Matches arg against the options; value is the text after '=' in
// "--name=value" (hasValue tells whether there was one).
const OptionName* Find(const std::string& arg, std::string& value, bool& hasValue) {
  // Only an argument starting with "--" is split, at its first '=': "--result-file=a=b" gives the
  // value "a=b", while "-h=x" stays whole and matches no row. Without a split, substr up to npos
  // keeps the whole argument.
  const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
  const std::string name = arg.substr(0, equals);
  hasValue = equals != std::string::npos;
  value = hasValue ? arg.substr(equals + 1) : std::string();
  for (const OptionName& option : kOptions) {
    if (name == option.longName || (option.shortName != nullptr && !hasValue && name == option.shortName)) {
      return &option;
    }
  }
  return nullptr;
}

// Records option (with its value) in options.
bool Apply(const OptionName& option, const std::string& value, TreemendOptions& options, bool& resultFileGiven,
           std::string& error) {
  const std::string written = option.longName;
  switch (option.name) {
    case Name::kCheck:
      return Set(options.check, written, error);
    case Name::kJson:
      return Set(options.json, written, error);
    case Name::kHelp:
      return Set(options.help, written, error);
    case Name::kVersion:
      return Set(options.version, written, error);
    case Name::kFormats:
      return Set(options.formats, written, error);
    case Name::kResultFile:
      // resultFile alone can't show a repeat to Set, which works on a bool, hence the separate
      // flag.
      if (!Set(resultFileGiven, written, error)) {
        return false;
      }
      // Both "--result-file=" and an empty following argument end here. Consistent reads an empty
      // resultFile as "not given", so one must not be stored.
      if (value.empty()) {
        error = "option '" + written + "' needs a file name";
        return false;
      }
      options.resultFile = value;
      return true;
  }
  return false;
}

// Whether the options given go together and with the operands.
bool Consistent(const TreemendOptions& options, std::string& error) {
  // These three need no database and override the rest: "--help --json" passes although --json
  // alone would be refused.
  if (options.help || options.version || options.formats) {
    return true;
  }
  if (options.json && !options.check) {
    error = "--json needs --check";
  } else if (options.check && !options.resultFile.empty()) {
    error = "--result-file is for a repair, not for --check";
  } else if (options.operands.empty()) {
    error = "missing database";
  } else if (options.operands.size() > 1) {
    error = "unexpected argument '" + options.operands[1] + "'";
  }
  // The verdict is whether a branch above wrote a message, so error must be empty on entry.
  return error.empty();
}

}  // namespace

bool ParseTreemendOptions(const std::vector<std::string>& arguments, TreemendOptions& options, std::string& error) {
  options = TreemendOptions();
  bool optionsEnded = false;
  bool resultFileGiven = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // The empty string and a lone "-" are operands, as is everything after "--", even "--check".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.operands.push_back(arg);
      continue;
    }
    // This does not set anyOption, so "-- DB" is still treated as a command line without options.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    const OptionName* option = Find(arg, value, hasValue);
    if (option == nullptr) {
      error = "unknown option '" + arg + "'";
      return false;
    }
    const std::string written = option->longName;
    options.anyOption = true;
    if (hasValue && !option->takesValue) {
      error = "option '" + written + "' takes no value";
      return false;
    }
    if (option->takesValue && !hasValue) {
      if (i + 1 == arguments.size()) {
        error = "option '" + written + "' needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--result-file --check DB" stores
      // "--check" as the file name. The increment keeps the loop from reading it again as an
      // option.
      value = arguments[++i];
    }
    if (!Apply(*option, value, options, resultFileGiven, error)) {
      return false;
    }
  }
  // Without options any number of operands is accepted, even none; the caller has to check them.
  return !options.anyOption || Consistent(options, error);
}

std::string TreemendUsage(const std::string& program) {
  return "Usage: " + program + " [--result-file FILE] DATABASE\n" + "       " + program +
         " --check [--json] DATABASE\n" + "       " + program +
         " --help | --version | --formats\n"
         "Brings the file system to the state the package database describes.\n"
         "  --check             only compare the file system with the database and list what\n"
         "                      differs; exit 0 when all matches, 1 when something differs or\n"
         "                      the repair would not fit, 2 when the database cannot be used\n"
         "  --json              with --check: one JSON document on standard output\n"
         "  --result-file FILE  write the repair's outcome there as JSON (also taken from\n"
         "                      the environment variable TREEMEND_RESULT_FILE)\n"
         "  -h, --help          show this text\n"
         "  --version           show the version\n"
         "  --formats           list the database formats this treemend reads, one a line\n";
}

}  // namespace norv::upgrader
