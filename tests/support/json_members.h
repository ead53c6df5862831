#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/sandbox_expect.h"
#include "tests/support/test_files.h"

// A JSON document a run left, read by python3's own parser rather than ours.
namespace norv::test {

// The members of the JSON object in the host file, each as compact JSON
// with sorted keys; {"(invalid)": why} when python3 does not read it as one
// object, {} when there is no file.
inline std::map<std::string, std::string> JsonMembers(const std::string& hostPath, const std::string& logPath) {
  if (hostPath.empty() || !std::filesystem::exists(hostPath)) {
    return {};
  }
  static const char kScript[] =
      "import json, sys\n"
      "def refuse(word): raise ValueError(word)\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    document = json.loads(f.read().decode('utf-8'), parse_constant=refuse)\n"
      "assert isinstance(document, dict)\n"
      "for key in sorted(document):\n"
      "    print(key + '\\t' + json.dumps(document[key], sort_keys=True, separators=(',', ':')))\n";
  const int status = RunHostProgram({"/usr/bin/env", "python3", "-c", kScript, hostPath}, logPath);
  std::string output;
  (void)ReadWholeFile(logPath, output);
  if (status != 0) {
    return {{"(invalid)", output}};
  }
  std::map<std::string, std::string> members;
  for (const std::string& line : Lines(output)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      members[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  return members;
}

// What the schema of the page docs/PAGE (its first json block) says of the
// document in the host file: empty when it holds.
inline std::string SchemaProblems(const std::string& page, const std::string& document, const std::string& logPath) {
  const int status = RunHostProgram(
      {"/usr/bin/python3", FW_SOURCE_DIR "/tests/tools/check_json_schema.py", FW_SOURCE_DIR "/docs/" + page, document},
      logPath);
  std::string output;
  (void)ReadWholeFile(logPath, output);
  return status == 0 ? output : "status " + std::to_string(status) + ": " + output;
}

}  // namespace norv::test
