#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  enum class Removal {
    kTemporariesOf,  // the atomic-replace temporaries of the file at path (common/temporary_names.h)
    kFolder,         // the flat folder at path, with every file in it
  };

  // For something that exists already, or whose path is registered before
  // it is made.
  InterruptCleanup(Removal kind, std::string path);
  ~InterruptCleanup();

  // Makes something and registers it as one step: an interrupt waits until
  // both are done, so it finds the thing registered or not made, never made
  // and unregistered. make writes the path it made and returns true, or
  // returns false with errno set (kept for the caller). registered is
  // written only on success.
  [[nodiscard]] static bool MakeRegistered(Removal kind, const std::function<bool(std::string& path)>& make,
                                           std::unique_ptr<InterruptCleanup>& registered);
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  explicit InterruptCleanup(uint64_t id) : id_(id) {}

  uint64_t id_;
};

}  // namespace norv::tools
