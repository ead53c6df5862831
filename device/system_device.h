/*
 * Declares the Device that acts on the system the program runs on. Callers work through the Device
 * interface, so the driver can be handed a different implementation, and ThisDevice supplies this
 * one where none is given. Results that a caller has to act on are marked nodiscard; the two
 * command runners are not, because a run may go on whatever a command returned.
 */
#pragma once

#include "device/device.h"

namespace norv::upgrader {

// Apart from replacer_ the class keeps no data. The noted stop signal belongs to the process, so
// two objects would report the same one.
class SystemDevice final : public Device {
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
  // Writes the same file as WriteStateFile with StateFile::kRunRecord.
  [[nodiscard]] bool WriteRunRecord(const std::string& text, std::string& reason) override;
  [[nodiscard]] bool WriteStateFile(StateFile file, const std::string& text, std::string& reason) override;
  void RemoveStateFile(StateFile file) override;
  [[nodiscard]] bool ReadStateFile(StateFile file, size_t limit, std::string& content, std::string& reason) override;
  [[nodiscard]] int ProcessId() override;
  [[nodiscard]] bool ProcessRunning(int pid) override;
  [[nodiscard]] bool FreeSpace(const std::string& path, uint32_t& freeBytes) override;
  [[nodiscard]] bool ListFolder(const std::string& folder, std::vector<std::string>& names) override;
  [[nodiscard]] UploadEntry OpenUpload(const std::string& path, io::UniqueFd& package, std::string& reason) override;
  [[nodiscard]] bool RootOnlyFile(const std::string& path, std::string& reason) override;
  [[nodiscard]] bool BeginReplacement(const std::string& path, mode_t mode,
                                      std::unique_ptr<Replacement>& replacement) override;

 private:
  // Used by BeginReplacement alone; the other operations need nothing from the object.
  AtomicReplacer replacer_;
};

// The device this program runs on, for callers that are given none.
[[nodiscard]] Device& ThisDevice();

}  // namespace norv::upgrader
