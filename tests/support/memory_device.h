#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"

namespace norv::test {

// A device held in memory: files, folders and symbolic links with their
// owners, the free space of the one file system (which removing and
// replacing files changes), and failures injected per operation and path.
// It records what the driver asks of it, in order, and runs no command.
class MemoryDevice : public upgrader::Device {
 public:
  struct Node {
    enum class Type { kFolder, kFile, kLink, kFifo };
    Type type = Type::kFile;
    std::string content;  // a file's bytes
    uint32_t size = 0;    // a file's size, at least content.size()
    std::string target;   // a link's target
    uid_t owner = 0;
    mode_t mode = 0644;
    uint64_t order = 0;    // place in its folder's listing
    int64_t modified = 0;  // a file's modification time in seconds; 0: when it is opened
  };

  // "/" is there from the start. Paths are absolute; links are followed
  // only where a real upload would be opened (OpenUpload).
  explicit MemoryDevice(uint32_t now = 0);

  // Each makes the missing folders above path (owned by root) and replaces
  // whatever stood at path; the free space is not changed.
  void AddFolder(const std::string& path, uid_t owner = 0);
  void AddFile(const std::string& path, const std::string& content, uid_t owner = 0, mode_t mode = 0644);
  // A file of size bytes whose content does not matter; opened as an
  // upload, the bytes beyond its content are a hole.
  void AddSizedFile(const std::string& path, uint32_t size);
  // Gives the file at path a modification time (seconds since the epoch).
  void SetModified(const std::string& path, int64_t seconds);
  void AddLink(const std::string& path, const std::string& target, uid_t owner = 0);
  void AddFifo(const std::string& path);
  // Gives what stands at path the permission bits mode.
  void SetMode(const std::string& path, mode_t mode);

  // nullptr when nothing stands at path.
  [[nodiscard]] const Node* Find(const std::string& path) const;
  [[nodiscard]] bool Exists(const std::string& path) const { return Find(path) != nullptr; }

  // From now on, operation on path fails with error. Operations: "freespace",
  // "list", "open", "unlink", "replace" (starting one), "write", "commit".
  void Fail(const std::string& operation, const std::string& path, int error);

  int RunCommand(const std::string& command) override;
  bool CreateMarker(const std::string& path, std::string& reason) override;
  void Unlink(const std::string& path) override;
  void Sync() override { events.push_back("sync"); }
  void Sleep(unsigned seconds) override { events.push_back("sleep " + std::to_string(seconds)); }
  uint32_t Now() override { return now_; }
  void Log(int priority, const std::string& message) override { logs.emplace_back(priority, message); }
  void Print(const std::string& line) override { printed.push_back(line); }
  int StopSignal() override { return stopSignal_; }
  int RunCommandWithVariable(const std::string& command, const std::string& name, const std::string& value) override;
  bool MakePrivateFolder(std::string& folder, std::string& reason) override;
  bool ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit, std::string& content,
                       std::string& reason) override;
  void RemovePrivateFolder(const std::string& folder) override { events.push_back("remove folder " + folder); }
  bool WriteRunRecord(const std::string& text, std::string& reason) override;
  bool WriteStateFile(upgrader::StateFile file, const std::string& text, std::string& reason) override;
  void RemoveStateFile(upgrader::StateFile file) override;
  bool ReadStateFile(upgrader::StateFile file, size_t limit, std::string& content, std::string& reason) override;
  int ProcessId() override { return kProcessId; }
  bool ProcessRunning(int pid) override { return pid == kProcessId || runningProcesses.count(pid) != 0; }
  bool FreeSpace(const std::string& path, uint32_t& freeBytes) override;
  bool ListFolder(const std::string& folder, std::vector<std::string>& names) override;
  upgrader::UploadEntry OpenUpload(const std::string& path, io::UniqueFd& package, std::string& reason) override;
  // Walks the nodes as CheckRootOnlyFile walks folders, with its reasons.
  bool RootOnlyFile(const std::string& path, std::string& reason) override;
  bool BeginReplacement(const std::string& path, mode_t mode,
                        std::unique_ptr<upgrader::Replacement>& replacement) override;

  // A stop signal that arrived before the driver was called.
  void RaiseStopSignal(int number) { stopSignal_ = number; }

  std::vector<std::string> events;
  std::vector<std::string> commands;
  std::map<std::string, int> commandStatus;  // what a command returns, 0 unless listed
  std::vector<std::pair<int, std::string>> logs;
  std::vector<std::string> printed;
  std::map<std::string, std::string> markerFailures;  // path -> reason given; other markers are made
  // The stop signal signalNumber arrives while the command signalDuring runs.
  std::string signalDuring;
  int signalNumber = 0;
  // The private folder made, or "" for one that cannot be made; the files
  // in it by name.
  std::string privateFolder = "/tmp/ramdisk/.result.fwpilot-AbC123";
  std::map<std::string, std::string> privateFiles;
  std::vector<std::string> runRecords;  // each document written
  std::string recordFailure;            // the reason a record write gives, "" for success
  uint32_t freeSpace = 0;               // bytes free on the one file system
  // The state files as they stand (a successful run record is one too),
  // each write of one in order, and the reason a write of one gives.
  std::map<upgrader::StateFile, std::string> stateFiles;
  std::vector<std::pair<upgrader::StateFile, std::string>> stateWrites;
  std::map<upgrader::StateFile, std::string> stateFailures;
  // This process, and the other processes that run.
  static constexpr int kProcessId = 4242;
  std::set<int> runningProcesses;

 private:
  friend class MemoryReplacement;

  // The error injected for operation on path, 0 for none.
  [[nodiscard]] int Failure(const std::string& operation, const std::string& path) const;
  void Put(const std::string& path, Node node);
  // A new file at path in place of what stood there, whose room its
  // replacement already took; the old file's is given back.
  void Install(const std::string& path, const std::string& content, mode_t mode);

  std::map<std::string, Node> nodes_;
  std::map<std::pair<std::string, std::string>, int> failures_;
  uint64_t nextOrder_ = 0;
  uint32_t now_;
  int stopSignal_ = 0;
};

// The absolute path without repeated slashes, "." and ".." parts, or a
// trailing slash: what every path of the device is kept and found as.
[[nodiscard]] std::string NormalPath(const std::string& path);

}  // namespace norv::test
