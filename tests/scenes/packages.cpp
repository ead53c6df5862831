/*
 * Runs the built fwpack as a host program to build, pack and extract packages, and keeps folders
 * of prepared results between runs. The three fwpack calls differ in their arguments alone: one
 * helper runs them, with a log beside the output, and turns a nonzero status into a message.
 * Prepared folders carry a marker with the stamps of the programs behind them; under an exclusive
 * lock, a folder whose marker is absent or differs is emptied and built again.
 */
#include "tests/scenes/packages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sandbox/built_binaries.h"
#include "sandbox/host_files.h"
#include "sandbox/host_process.h"
#include "tests/scenes/sample_trees.h"

namespace norv::scenes {
namespace {

using sandbox::BuiltBinary;
using sandbox::ReadWholeFile;
using sandbox::RunHostProgram;
using sandbox::WriteWholeFile;

// Runs the built fwpack with arguments; false with why (what failed and
// fwpack's output) unless it exited 0.
bool RunFwpack(const std::vector<std::string>& arguments, const std::string& log, const std::string& what,
               std::string& why) {
  std::vector<std::string> argv = {BuiltBinary("fwpack")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int status = RunHostProgram(argv, log);
  if (status == 0) {
    return true;
  }
  std::string output;
  (void)ReadWholeFile(log, output);
  why = "fwpack " + what + " failed (status " + std::to_string(status) + "), see " + log + ": " + output;
  return false;
}

// Identifies a file by path, size and modification time without reading it. The nanoseconds are
// not padded, so 5 ns after second 100 reads "100.5": text to compare for equality, not a number.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return path + ":missing";
  }
  return path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// What a prepared folder was built from: the programs it packs and the code
// that built it.
std::string PreparedKey() {
  char self[4096];
  // The running program counts because the build callback is compiled into it. Its path is part of
  // the stamp, so another program asking for the same folder also causes a rebuild. readlink adds
  // no terminator, hence the explicit length.
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
  return FileStamp(BuiltBinary("treemend")) + "\n" + FileStamp(BuiltBinary("fwpack")) + "\n" + FileStamp(exe) + "\n";
}

}  // namespace

bool BuildPackage(const PackageSources& sources, const std::string& outputPath, const std::vector<std::string>& options,
                  std::string& why) {
  std::vector<std::string> arguments = {"build",
                                        "--rootfs",
                                        sources.rootfs,
                                        "--validator",
                                        BuiltBinary("treemend"),
                                        "--sqlite",
                                        DeviceSqliteLibrary(),
                                        "--inner0",
                                        sources.kernelImage,
                                        "--inner1",
                                        sources.deviceTree,
                                        "-o",
                                        outputPath};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return RunFwpack(arguments, outputPath + ".log", "build", why);
}

bool PackFiles(const std::vector<std::string>& innerFiles, const std::string& package, std::string& why) {
  std::vector<std::string> arguments = {"pack", "-o", package};
  arguments.insert(arguments.end(), innerFiles.begin(), innerFiles.end());
  return RunFwpack(arguments, package + ".log", "pack", why);
}

bool ExtractDatabase(const std::string& package, const std::string& database, std::string& why) {
  return RunFwpack({"extract", package, "4", database}, database + ".log", "extract", why);
}

std::string Prepared(const std::string& base, const std::string& name,
                     const std::function<bool(const std::string& dir, std::string& why)>& build, std::string& why) {
  namespace fs = std::filesystem;
  const std::string dir = base + "/" + name;
  std::error_code error;
  fs::create_directories(base, error);
  // The lock file sits beside the folder, not in it, because remove_all below would delete it
  // along with the content. O_CLOEXEC keeps programs started by build from holding the lock should
  // this process die.
  const int lock = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    why = "cannot lock " + dir + ".lock: " + std::strerror(errno);
    if (lock >= 0) {
      ::close(lock);
    }
    return "";
  }
  // Computed with the lock held; a process that waited here then finds the marker the first one
  // wrote and skips the build.
  const std::string key = PreparedKey();
  std::string stored;
  std::string result = dir;
  if (!ReadWholeFile(dir + "/.prepared", stored) || stored != key) {
    fs::remove_all(dir, error);
    fs::create_directories(dir, error);
    // The marker is written last, after build succeeded. An interrupted or failed build therefore
    // leaves no marker, and the next call starts over from an empty folder.
    if (error || !build(dir, why) || !WriteWholeFile(dir + "/.prepared", key)) {
      // A message from build is kept; this one covers a folder or marker that could not be
      // written.
      if (why.empty()) {
        why = "cannot prepare " + dir;
      }
      result = "";
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

}  // namespace norv::scenes
