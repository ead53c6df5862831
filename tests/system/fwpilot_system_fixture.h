#pragma once

// fwpilot on the device: the real binary in the device sandbox, with packages
// built by the package writer (and once by fwpack) whose inner file 2 is a
// stand-in validator (standins/fake_validator.c). The fixture and the
// command texts that the fwpilot_*_system_test.cpp files share.
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "package/package_writer.h"
#include "tests/support/program_run.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/sandbox_logs.h"
#include "tests/support/test_files.h"

namespace norv::test {

using Commands = std::vector<std::string>;

// Kept on /tmp, so that the program's own size does not count against the
// room on "/" that the cleanup cases measure.
inline constexpr char kFwpilot[] = "/tmp/fwpilot";
inline constexpr char kFeeder[] = "/tmp/wdfeed";
inline constexpr char kNow[] = "@1700000123";
inline constexpr char kPackage[] = "/tmp/ramdisk/ud1700000123";
inline constexpr char kLibrary[] = "sqlite library stand-in";
inline constexpr uint64_t kMiB = 1ull << 20;

inline const char kBanner[] = "Upg: V0.0.1: Beginning upgrade";
inline const char kSuccess[] = "Successfully upgraded firmware";
inline const char kLocateFailed[] = "Unable to locate upgrade file";
inline const char kCleanupFailed[] = "Unable to sufficiently cleanup the OS";
inline const char kCleanupStarts[] = "Running cleanup to allow for upgrade";
inline const char kExtractionStopped[] = "Upgrade stopped at extraction, the validator is not run: ";

inline std::string PurgeCommand(const std::string& n, const std::string& previous, const std::string& next) {
  return "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud" + n + "*\" ! -name \"ud" + previous + "*\" ! -name \"ud" +
         next + "*\" -print0 | xargs -0 rm -rf";
}

// The one warning of a device without keys, naming the package it uses as
// the locator composed its path (folder, "/", name).
inline std::pair<int, std::string> Unchecked(const std::string& package = kPackage) {
  const size_t slash = package.rfind('/');
  return {LOG_WARNING, "Authenticity of " + package.substr(0, slash + 1) + package.substr(slash) +
                           " not checked: the device holds no signing key"};
}

inline const std::string kPurgeAtNow = PurgeCommand("1700000", "1699999", "1700001");

// The preparation up to, not including, the feeder's start (the markers are
// made by fwpilot itself, not by a command).
inline const Commands kPreparation = {
    "pkill -SIGINT service-manager",
    kPurgeAtNow,
};
inline const Commands kInstall = {
    "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so",
    "ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0",
    "/tmp/treemend /tmp/filesystem.db",
};
inline const Commands kClosing = {"systemctl preset-all", "systemctl mask user@example.com"};
inline const Commands kFinish = {"journalctl --flush", "pkill -9 -x wdfeed", "watchdog /dev/watchdog -T 5"};

inline Commands Join(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The whole run of a plain feeder path, ending in the given middle part.
inline Commands RunWith(const Commands& middle) { return Join({kPreparation, {"/tmp/wdfeed &"}, middle, kFinish}); }

inline std::string ShellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

inline std::string HostFile(const std::string& path) {
  std::string content;
  EXPECT_TRUE(ReadWholeFile(path, content)) << path;
  return content;
}

// The stand-in validator's records, one per call.
inline std::vector<std::string> ValidatorCalls(const SandboxResult& result) {
  std::string text;
  (void)ReadWholeFile(result.outDir + "/box/rec/validator-calls", text);
  return Lines(text);
}

inline std::string ValidatorCall(const std::string& databaseLine) {
  return "args=/tmp/filesystem.db;db=" + databaseLine + ";lib=" + kLibrary;
}

// The cleanup's standard-output lines, with the measured free bytes replaced
// by "N" and returned in freeBytes.
inline std::vector<std::string> CleanupLines(const std::string& stdoutText, uint64_t& freeBytes) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(stdoutText)) {
    if (line.rfind("FreeSpace: ", 0) == 0) {
      freeBytes = std::strtoull(line.c_str() + 11, nullptr, 10);
      lines.push_back("FreeSpace: N");
    } else if (line.rfind("Clearing ", 0) == 0 || line.rfind("Enough space ", 0) == 0 ||
               line.rfind("Required: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

inline bool InTmp(const SandboxResult& result, const std::string& path) {
  return std::find(result.tmpEntries.begin(), result.tmpEntries.end(), path) != result.tmpEntries.end();
}

// Temporary files of an extraction that were not cleaned up (".name.XXXXXXXX").
inline std::vector<std::string> LeftoverTemporaries(const SandboxResult& result) {
  std::vector<std::string> leftovers;
  auto check = [&leftovers](const std::string& path) {
    if (path.compare(path.rfind('/') + 1, 1, ".") == 0) {
      leftovers.push_back(path);
    }
  };
  for (const std::string& path : result.tmpEntries) {
    check(path);
  }
  for (const DeviceChange& change : result.changes) {
    if (change.path.rfind("/usr/lib/", 0) == 0) {
      check(change.path);
    }
  }
  return leftovers;
}

// What the run left at the paths the driver deals with, read after the run:
// "absent", "dir", "file", "program" (an executable file) or "link TARGET".
inline const std::vector<std::string> kProbedPaths = {
    "/etc/upgrade_started",
    "/tmp/ramdisk/quib-wait-during-startup",
    "/tmp/wdfeed",
    "/tmp/treemend",
    "/tmp/filesystem.db",
    "/usr/lib/libsqlite3.so.0.8.6",
    "/usr/lib/libsqlite3.so",
    "/usr/lib/libsqlite3.so.0",
};

inline std::string ProbeScript(const std::vector<std::string>& paths) {
  std::string script =
      "probe() {\n"
      "  if [ -L \"$1\" ]; then d=\"link $(readlink \"$1\")\"\n"
      "  elif [ -d \"$1\" ]; then d=dir\n"
      "  elif [ -f \"$1\" ] && [ -x \"$1\" ]; then d=program\n"
      "  elif [ -f \"$1\" ]; then d=file\n"
      "  elif [ -e \"$1\" ]; then d=other\n"
      "  else d=absent; fi\n"
      "  printf 'probe\\t%s\\t%s\\n' \"$1\" \"$d\"\n"
      "}\n";
  for (const std::string& path : paths) {
    script += "probe " + ShellWord(path) + "\n";
  }
  return script;
}

inline std::map<std::string, std::string> Probed(const SandboxResult& result) {
  std::map<std::string, std::string> state;
  for (const std::string& line : Lines(result.afterOutput)) {
    if (line.rfind("probe\t", 0) != 0) {
      continue;
    }
    const size_t tab = line.find('\t', 6);
    if (tab != std::string::npos) {
      state[line.substr(6, tab - 6)] = line.substr(tab + 1);
    }
  }
  return state;
}

// The cleanup stages, none of which frees anything on the sandboxed device.
inline const std::vector<std::string> kNoStageFrees = {"Clearing unused static files", "Clearing unused kernel modules",
                                                       "Clearing logs files", "Clearing extra files"};

inline RunOptions Options() {
  RunOptions options;
  options.fakeTime = kNow;
  options.rootSizeBytes = 40 * kMiB;
  return options;
}

class FwpilotSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.PutHostFile(kFwpilot, BuiltBinary("fwpilot")); }

  // Host paths of the five inner files: two fillers, the stand-in validator,
  // the library stand-in and the database, whose first line tells the
  // validator its exit status.
  std::vector<std::string> InnerFiles(const std::string& databaseLine) {
    const std::string folder = sandbox_.WorkDir() + "/inner" + std::to_string(++packages_);
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"/filler0", "inner file 0\n"},
        {"/filler1", "inner file 1\n"},
        {"/libsqlite3.so.0.8.6", std::string(kLibrary) + "\n"},
        {"/filesystem.db", databaseLine + "\n"},
    };
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    EXPECT_FALSE(error) << folder << ": " << error.message();
    for (const auto& [name, text] : texts) {
      std::ofstream(folder + name, std::ios::binary) << text;
    }
    return {folder + "/filler0", folder + "/filler1", BuiltBinary("fake-validator"), folder + "/libsqlite3.so.0.8.6",
            folder + "/filesystem.db"};
  }

  std::string MakePackage(const std::string& databaseLine) {
    std::string output = sandbox_.WorkDir() + "/package" + std::to_string(++packages_);
    std::string error;
    EXPECT_TRUE(upgradeFile::WritePackage(InnerFiles(databaseLine), output, error)) << error;
    return output;
  }

  void StagePackage(const std::string& devicePath, const std::string& databaseLine = "status=0 main") {
    sandbox_.PutHostFile(devicePath, MakePackage(databaseLine), 0644);
  }

  // A package whose last payload byte is flipped: its digest no longer matches.
  void StageCorruptPackage(const std::string& devicePath) {
    std::string bytes = HostFile(MakePackage("status=0 corrupt"));
    ASSERT_FALSE(bytes.empty());
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    sandbox_.PutFile(devicePath, bytes, 0644);
  }

  // Runs fwpilot; afterOutput starts with the probe of kProbedPaths and
  // probedExtra, followed by the output of options.afterScript.
  SandboxResult RunFwpilot(RunOptions options = Options(), const std::vector<std::string>& argv = {kFwpilot, kFeeder},
                           const std::vector<std::string>& probedExtra = {}) {
    std::vector<std::string> probed = kProbedPaths;
    probed.insert(probed.end(), probedExtra.begin(), probedExtra.end());
    options.afterScript = ProbeScript(probed) + options.afterScript;
    return sandbox_.Run(argv, options);
  }

  DeviceSandbox sandbox_;
  int packages_ = 0;
};

}  // namespace norv::test
