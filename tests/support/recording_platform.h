#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform.h"

namespace norv::test {

// Records what the driver asks of the device, in order, and does none of it.
class RecordingPlatform : public upgrader::DriverPlatform {
 public:
  explicit RecordingPlatform(uint32_t now = 0) : now_(now) {}

  int RunCommand(const std::string& command) override {
    events.push_back("run " + command);
    commands.push_back(command);
    if (command == signalDuring) {
      stopSignal_ = stopSignal_ == 0 ? signalNumber : stopSignal_;
    }
    return 0;
  }
  bool CreateMarker(const std::string& path, std::string& reason) override {
    events.push_back("marker " + path);
    const auto failure = markerFailures.find(path);
    if (failure == markerFailures.end()) {
      return true;
    }
    reason = failure->second;
    return false;
  }
  void Unlink(const std::string& path) override { events.push_back("unlink " + path); }
  void Sync() override { events.push_back("sync"); }
  void Sleep(unsigned seconds) override { events.push_back("sleep " + std::to_string(seconds)); }
  uint32_t Now() override { return now_; }
  void Log(int priority, const std::string& message) override { logs.emplace_back(priority, message); }
  void Print(const std::string& line) override { printed.push_back(line); }
  int StopSignal() override { return stopSignal_; }
  int RunCommandWithVariable(const std::string& command, const std::string& name, const std::string& value) override {
    const int status = RunCommand(command);
    events.back() = "run " + name + "=" + value + " " + command;
    return status;
  }
  bool MakePrivateFolder(std::string& folder, std::string& reason) override {
    if (!privateFolder.empty()) {
      events.push_back("private folder " + privateFolder);
      folder = privateFolder;
      return true;
    }
    reason = "no room";
    return false;
  }
  bool ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit, std::string& content,
                       std::string& reason) override {
    events.push_back("read " + folder + "/" + name);
    const auto found = privateFiles.find(name);
    if (found == privateFiles.end()) {
      reason = "missing";
      return false;
    }
    if (found->second.size() > limit) {
      reason = "too large";
      return false;
    }
    content = found->second;
    return true;
  }
  void RemovePrivateFolder(const std::string& folder) override { events.push_back("remove folder " + folder); }
  bool WriteRunRecord(const std::string& text, std::string& reason) override {
    events.push_back("run record");
    runRecords.push_back(text);
    if (!recordFailure.empty()) {
      reason = recordFailure;
      return false;
    }
    return true;
  }
  // A stop signal that arrived before the driver was called.
  void RaiseStopSignal(int number) { stopSignal_ = number; }

  std::vector<std::string> events;
  std::vector<std::string> commands;
  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> printed;
  std::map<std::string, std::string> markerFailures;  // path -> reason given
  // The stop signal signalNumber arrives while the command signalDuring runs.
  std::string signalDuring;
  int signalNumber = 0;
  // The private folder made, or "" for one that cannot be made; the files
  // in it by name.
  std::string privateFolder = "/tmp/ramdisk/.result.fwpilot-AbC123";
  std::map<std::string, std::string> privateFiles;
  std::vector<std::string> runRecords;  // each document written
  std::string recordFailure;            // the reason a record write gives, "" for success

 private:
  uint32_t now_;
  int stopSignal_ = 0;
};

}  // namespace norv::test
