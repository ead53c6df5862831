/*
 * Gives driver tests a device that only takes notes: commands, unlinks, syncs and sleeps go into
 * one list, so their relative order can be compared, and the clock stands still at the
 * constructor's value.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform.h"

namespace norv::test {

// Records what the driver asks of the device, in order, and does none of it.
class RecordingPlatform : public upgrader::DriverPlatform {
 public:
  explicit RecordingPlatform(uint32_t now = 0) : now_(now) {}

  // Status 0 means every command appears to succeed.
  int RunCommand(const std::string& command) override {
    events.push_back("run " + command);
    commands.push_back(command);
    return 0;
  }
  void Unlink(const std::string& path) override { events.push_back("unlink " + path); }
  void Sync() override { events.push_back("sync"); }
  void Sleep(unsigned seconds) override { events.push_back("sleep " + std::to_string(seconds)); }
  uint32_t Now() override { return now_; }
  // Messages stay out of events, so their order against actions is not kept.
  void Log(int priority, const std::string& message) override { logs.emplace_back(priority, message); }

  std::vector<std::string> events;
  std::vector<std::string> commands;
  std::vector<std::pair<int, std::string>> logs;

 private:
  uint32_t now_;
};

}  // namespace norv::test
