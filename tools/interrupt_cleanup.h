#pragma once

#include <cstdint>
#include <string>

// Removing fwpack's temporaries when it is interrupted. SIGINT, SIGTERM and
// SIGHUP are blocked in every thread and taken by one waiting thread, which
// removes what is registered and ends the process with 128 + the signal's
// number. Outside the program (tests that call the commands in process)
// nothing waits, and registering costs a list entry.
namespace norv::tools {

// Blocks the signals and starts the waiting thread. Called once by main,
// before any other thread exists, so that every thread inherits the mask.
[[nodiscard]] bool InstallInterruptCleanup();

// Registers, for its lifetime, something to remove on an interrupt.
class InterruptCleanup {
 public:
  enum class Kind {
    kTemporariesOf,  // the atomic-replace temporaries of the file at path (common/temporary_names.h)
    kFolder,         // the flat folder at path, with every file in it
  };

  InterruptCleanup(Kind kind, std::string path);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  uint64_t id_;
};

}  // namespace norv::tools
