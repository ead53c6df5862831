#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::upgrader {

// Everything the driver does to the device beyond reading files: shell
// commands, marker files, removing files, syncing, sleeping, the clock,
// syslog, standard output, the stop signals it received, the validator's
// private result folder and the run record. The driver reaches these only
// through this interface so that its command sequence can be checked without
// a shell; SystemPlatform is the real one.
class DriverPlatform {
 public:
  virtual ~DriverPlatform() = default;

  // Hands the text to /bin/sh -c, waits, and returns the status as system(3)
  // gives it.
  virtual int RunCommand(const std::string& command) = 0;
  // Creates an empty marker file without following a link (marker_file.h);
  // false with the reason when it cannot.
  [[nodiscard]] virtual bool CreateMarker(const std::string& path, std::string& reason) = 0;
  // unlink(2); callers ignore whether it worked.
  virtual void Unlink(const std::string& path) = 0;
  virtual void Sync() = 0;
  virtual void Sleep(unsigned seconds) = 0;
  // Seconds since the epoch, reduced to 32 bits.
  [[nodiscard]] virtual uint32_t Now() = 0;
  // One syslog message under the default identity and facility.
  virtual void Log(int priority, const std::string& message) = 0;
  // One line on standard output; a closed output is not an error.
  virtual void Print(const std::string& line) = 0;
  // The first stop signal received (SIGHUP, SIGTERM, SIGINT), 0 when none.
  [[nodiscard]] virtual int StopSignal() = 0;

  // RunCommand with one more variable, name=value, in the shell's
  // environment (replacing one of that name): the text stays as it is.
  virtual int RunCommandWithVariable(const std::string& command, const std::string& name, const std::string& value) = 0;
  // A new empty folder only this user can use (private_folder.h). False with
  // the reason when none could be made.
  [[nodiscard]] virtual bool MakePrivateFolder(std::string& folder, std::string& reason) = 0;
  // Reads the regular file name inside such a folder, never through a link.
  // False with the reason ("missing" when there is none, or larger than limit).
  [[nodiscard]] virtual bool ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit,
                                             std::string& content, std::string& reason) = 0;
  // Removes such a folder with the files in it.
  virtual void RemovePrivateFolder(const std::string& folder) = 0;
  // Replaces the run record file (last-run.json) with text, atomically and
  // durably. False with the reason when it cannot.
  [[nodiscard]] virtual bool WriteRunRecord(const std::string& text, std::string& reason) = 0;
};

class SystemPlatform final : public DriverPlatform {
 public:
  int RunCommand(const std::string& command) override;
  [[nodiscard]] bool CreateMarker(const std::string& path, std::string& reason) override;
  void Unlink(const std::string& path) override;
  void Sync() override;
  void Sleep(unsigned seconds) override;
  [[nodiscard]] uint32_t Now() override;
  void Log(int priority, const std::string& message) override;
  void Print(const std::string& line) override;
  [[nodiscard]] int StopSignal() override;
  int RunCommandWithVariable(const std::string& command, const std::string& name, const std::string& value) override;
  [[nodiscard]] bool MakePrivateFolder(std::string& folder, std::string& reason) override;
  [[nodiscard]] bool ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit,
                                     std::string& content, std::string& reason) override;
  void RemovePrivateFolder(const std::string& folder) override;
  [[nodiscard]] bool WriteRunRecord(const std::string& text, std::string& reason) override;
};

}  // namespace norv::upgrader
