#pragma once

#include <cstdint>
#include <string>

namespace norv::upgrader {

// Everything the driver does to the device beyond reading files: shell
// commands, marker files, removing files, syncing, sleeping, the clock,
// syslog, standard output and the stop signals it received. The
// driver reaches these only through this interface so that its command
// sequence can be checked without a shell; SystemPlatform is the real one.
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
};

}  // namespace norv::upgrader
