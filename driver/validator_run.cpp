#include "driver/validator_run.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>

#include "common/json_check.h"

namespace norv::upgrader {
namespace {

// The document without the whitespace around it, so that it sits in the
// record like any other value.
std::string Trimmed(const std::string& text) {
  const char* const kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The validator's document for the record, or empty (with a warning when
// there was one that cannot be used; an old validator writes none).
std::string ReadResult(Device& platform, const std::string& folder) {
  std::string content;
  std::string reason;
  if (!platform.ReadPrivateFile(folder, kValidatorResultName, kValidatorResultLimit, content, reason)) {
    if (reason != "missing") {
      platform.Log(LOG_WARNING, "Validator result not recorded: " + reason + "\n");
    }
    return std::string();
  }
  if (!io::IsJsonObject(content)) {
    platform.Log(LOG_WARNING, "Validator result not recorded: not a JSON object\n");
    return std::string();
  }
  return Trimmed(content);
}

}  // namespace

int ValidatorExitStatus(int systemStatus) {
  if (systemStatus == -1) {
    return -1;
  }
  if (WIFEXITED(systemStatus)) {
    return WEXITSTATUS(systemStatus);
  }
  if (WIFSIGNALED(systemStatus)) {
    return 128 + WTERMSIG(systemStatus);
  }
  return systemStatus;
}

int RunValidator(Device& platform, RunRecord& record, const char* command) {
  std::string folder;
  std::string reason;
  int status = 0;
  if (platform.MakePrivateFolder(folder, reason)) {
    status = platform.RunCommandWithVariable(command, kValidatorResultVariable, folder + "/" + kValidatorResultName);
    record.validatorResult = ReadResult(platform, folder);
    platform.RemovePrivateFolder(folder);
  } else {
    platform.Log(LOG_WARNING, "No folder for the validator result: " + reason + "\n");
    status = platform.RunCommand(command);
  }
  record.validatorStatus = ValidatorExitStatus(status);
  return status;
}

}  // namespace norv::upgrader
