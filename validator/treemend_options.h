#pragma once

#include <string>
#include <vector>

namespace norv::upgrader {

// treemend's command line after the program name. Options may stand
// anywhere before "--", which ends them; each may be given once.
struct TreemendOptions {
  bool check = false;      // --check
  bool json = false;       // --json
  bool help = false;       // -h, --help
  bool version = false;    // --version
  bool formats = false;    // --formats
  std::string resultFile;  // --result-file FILE or --result-file=FILE
  // True when any option was given: the command line is then held to the
  // usage, while a bare "treemend DB ..." keeps the device's old handling.
  bool anyOption = false;
  std::vector<std::string> operands;
};

// Reads arguments into options. False with error saying what is wrong
// (unknown or repeated option, a missing or unexpected value, options that
// do not go together, other than one database with an option); options is
// then unspecified.
[[nodiscard]] bool ParseTreemendOptions(const std::vector<std::string>& arguments, TreemendOptions& options,
                                        std::string& error);

// The usage text, one line per entry, for program.
[[nodiscard]] std::string TreemendUsage(const std::string& program);

}  // namespace norv::upgrader
