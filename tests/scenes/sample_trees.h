#pragma once

#include <string>

#include "sandbox/device_sandbox.h"

// A sample device and a newer target root file system that between them hold
// what real upgrades carry: changed configuration, a new program, kernel
// modules, a shared library with its versioned link chain, a file that becomes
// a link, a link that changes target, permission changes, new nested folders
// and a program that runs during the upgrade.
namespace norv::scenes {

using sandbox::DeviceSandbox;

struct SampleTrees {
  std::string device;  // host folder: today's device content, staged before a run
  std::string target;  // host folder: what the device must hold afterwards
  std::string kernelImage;
  std::string deviceTree;
};

// The program that runs on the device during the upgrade, and whose file the
// upgrade replaces.
inline constexpr char kRunningProgram[] = "/usr/bin/sensord";

// Writes both trees under folder (which must exist). False when a file could
// not be written.
[[nodiscard]] bool MakeSampleTrees(const std::string& folder, SampleTrees& trees);

// Stages every directory, file and link below treeRoot onto the device at
// the same path below "/". The tree's own top folder is not staged.
void StageTree(DeviceSandbox& sandbox, const std::string& treeRoot);

// The SQLite library that packages carry: this machine's, or the one named by
// FW_DEVICE_SQLITE (the device architecture's, for a cross-built treemend).
[[nodiscard]] std::string DeviceSqliteLibrary();

// Makes a cross-built treemend load the SQLite library that the package
// brought: hides the machine's own copy of the device architecture's library
// (named by FW_DEVICE_SQLITE) from the device. Does nothing for a native build.
void HideDeviceSqliteLibrary(DeviceSandbox& sandbox);

// Shell text for RunOptions::afterScript: compares the device with the
// database at dbPath using only the shell, sqlite3 and coreutils (not the
// validator's code) and prints "MATCH <entries>" or one "MISMATCH ..." line
// per difference.
[[nodiscard]] std::string IndependentCheckScript(const std::string& dbPath);

}  // namespace norv::scenes
