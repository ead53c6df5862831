#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "device/replacement.h"
#include "device/upload_entry.h"

namespace norv::upgrader {

// The files in which fwpilot tells what the device did and does: the run
// record (last-run.json), what it installed (installed.json) and the
// progress of the run going on (progress.json).
enum class StateFile { kRunRecord, kInstalled, kProgress };

// Everything the driver and its cleanup do to the device: shell commands,
// marker files, the free space, listing the upload folders, opening the
// package, removing files, replacing the extracted files, syncing, sleeping,
// the clock, syslog, standard output, the stop signals received, the
// validator's private result folder and the run record. They reach the
// device only through this interface, so that every rule of a run can be
// checked on a device held in memory; SystemDevice is the real one.
class Device : public Replacer {
 public:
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
  // The same for any of the state files; WriteRunRecord is
  // WriteStateFile(StateFile::kRunRecord, ...).
  [[nodiscard]] virtual bool WriteStateFile(StateFile file, const std::string& text, std::string& reason) = 0;
  // Removes the file (a link there is removed, not followed).
  virtual void RemoveStateFile(StateFile file) = 0;
  // Reads a state file that is a regular file of at most limit bytes, never
  // through a link. False with the reason ("missing" when there is none).
  [[nodiscard]] virtual bool ReadStateFile(StateFile file, size_t limit, std::string& content, std::string& reason) = 0;
  // This process's id, and whether the process pid still runs.
  [[nodiscard]] virtual int ProcessId() = 0;
  [[nodiscard]] virtual bool ProcessRunning(int pid) = 0;

  // Free bytes on the file system holding path, after a sync, as
  // utils::MountFreeSpace measures them. Writes freeBytes only on success.
  [[nodiscard]] virtual bool FreeSpace(const std::string& path, uint32_t& freeBytes) = 0;
  // The names in folder ("." and ".." included), in the folder's own order.
  // False with errno set when it cannot be read; names is then untouched.
  [[nodiscard]] virtual bool ListFolder(const std::string& folder, std::vector<std::string>& names) = 0;
  // Opens the upload entry at path as OpenUploadEntry does (upload_entry.h):
  // nothing is read through a link another user owns.
  [[nodiscard]] virtual UploadEntry OpenUpload(const std::string& path, io::UniqueFd& package, std::string& reason) = 0;
  // Whether path is a regular file that only root can change, as
  // CheckRootOnlyFile (root_only_file.h) decides. False with the reason.
  [[nodiscard]] virtual bool RootOnlyFile(const std::string& path, std::string& reason) = 0;
};

}  // namespace norv::upgrader
