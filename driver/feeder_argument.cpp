/*
 * Accepts only a single plain name directly below /tmp/, so "/tmp/feeder" passes while "/tmp/a/b"
 * and "/tmp/-x" do not.
 */
#include "driver/feeder_argument.h"

#include "driver/feeder_commands.h"

namespace norv::upgrader {

bool IsFeederPath(const std::string& argument) {
  if (argument.compare(0, kFeederFolderLength, "/tmp/") != 0) {
    return false;
  }
  // The prefix matched, so the argument is long enough for substr not to throw.
  const std::string name = argument.substr(kFeederFolderLength);
  return !name.empty() && name != "." && name != ".." && name.front() != '-' && name.find('/') == std::string::npos;
}

}  // namespace norv::upgrader
