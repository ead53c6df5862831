/*
 * Writes two sample root file systems on the host, an older device and a newer target, and stages
 * such a tree into a device sandbox. Both trees go through one writer that makes parent folders as
 * needed and remembers the first failure, so the content reads as a plain list with a single check
 * at the end. Staging walks a tree recursively and hands each link, folder and regular file to the
 * sandbox. The remaining functions choose or hide the SQLite library and compose the check
 * command.
 */
#include "tests/scenes/sample_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sandbox/host_files.h"
#include "scenes_paths.h"  // generated: FW_SQLITE_LIBRARY
#include "tests/scenes/filler.h"

namespace norv::scenes {
namespace {

using sandbox::ListFolder;
using sandbox::ReadWholeFile;
using sandbox::WriteWholeFile;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// Paths given to the methods start with "/" and are appended to root_. A failure is never cleared,
// so Ok() after the last call answers for the whole tree.
class TreeWriter {
 public:
  // mkdir fails when the root already exists, so a tree is never written over an earlier one.
  explicit TreeWriter(std::string root) : root_(std::move(root)), ok_(::mkdir(root_.c_str(), 0755) == 0) {}

  // An existing folder is accepted but gets the given mode again. Since MakeParents comes here
  // with 0755, a folder with another mode must be written after everything below it, or it falls
  // back to 0755.
  void Dir(const std::string& path, mode_t mode = 0755) {
    MakeParents(path);
    const std::string full = root_ + path;
    if (::mkdir(full.c_str(), mode) != 0 && errno != EEXIST) {
      ok_ = false;
    }
    // mkdir's mode is cut by the umask; chmod sets the exact bits, which the trees are meant to
    // differ in.
    ok_ = ok_ && ::chmod(full.c_str(), mode) == 0;
  }

  void File(const std::string& path, const std::string& content, mode_t mode = 0644) {
    MakeParents(path);
    const std::string full = root_ + path;
    const bool written = WriteWholeFile(full, content, mode);
    ok_ = ok_ && written;
  }

  // The target is stored as text and not looked up, so a link may be written before the file it
  // names.
  void Link(const std::string& path, const std::string& target) {
    MakeParents(path);
    ok_ = ok_ && ::symlink(target.c_str(), (root_ + path).c_str()) == 0;
  }

  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  void MakeParents(const std::string& path) {
    // Starts at 1 to skip the leading slash and leaves the last part to the caller:
    // "/usr/bin/sensord" makes "/usr", then "/usr/bin".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      Dir(path.substr(0, slash));
    }
  }

  // Must stay declared before ok_: members are initialized in this order, and the constructor's
  // mkdir for ok_ reads root_.
  std::string root_;
  bool ok_ = true;
};

// What both versions share: configuration that does not change.
void WriteCommon(TreeWriter& tree) {
  tree.File("/etc/demo/services.conf", "sensord=on\nuploader=on\n");
  tree.File("/usr/share/demo/doc/README", "Demo device documentation.\n");
  tree.File("/usr/share/demo/v1/layout.xml", "<layout version=\"1\"/>\n");
  tree.File("/usr/share/demo/v2/layout.xml", "<layout version=\"2\"/>\n");
  tree.File("/lib/modules/6.1.0-demo/kernel/drivers/misc/watchdog_imx.ko", Filler("wdog", 96 * kKiB, kSampleMix));
  tree.File("/usr/share/demo/firmware/radio.bin", Filler("radio", 3 * kMiB, kSampleMix));
}

// The older state. Several entries make sense only beside their counterpart in WriteTarget, so
// change the two together.
bool WriteDevice(const std::string& root, const std::string& program) {
  TreeWriter tree(root);
  WriteCommon(tree);
  tree.File("/etc/demo/network.conf", "address=192.0.2.10\nnetmask=255.255.255.0\n");
  // Same text as in the target, where the mode is 0600: a change of permissions alone. demo-tool
  // below does the same, from 0644 to 0755.
  tree.File("/etc/demo/secret.conf", "token=device-old\n", 0644);
  tree.File("/usr/bin/sensord", program, 0755);
  tree.File("/usr/bin/demo-tool", "#!/bin/sh\necho demo-tool 1\n", 0644);
  // Seed and size match the target's copy, so this file is identical in both trees while the link
  // to it moves on to 1.1.0.
  tree.File("/usr/lib/libsensor.so.1.0.0", Filler("libsensor-1.0.0", 180 * kKiB, kSampleMix), 0755);
  tree.Link("/usr/lib/libsensor.so.1", "libsensor.so.1.0.0");
  tree.Link("/usr/lib/libsensor.so", "libsensor.so.1");
  tree.File("/lib/modules/6.1.0-demo/kernel/drivers/misc/sensor.ko", Filler("sensor-ko-1", 200 * kKiB, kSampleMix));
  tree.File("/lib/modules/6.1.0-demo/modules.dep", "kernel/drivers/misc/sensor.ko:\n");
  tree.File("/usr/share/demo/notes.txt", "release notes, version 1\n");
  tree.Link("/usr/share/demo/current", "v1");
  return tree.Ok();
}

bool WriteTarget(const std::string& root, const std::string& program) {
  TreeWriter tree(root);
  WriteCommon(tree);
  tree.File("/etc/demo/network.conf", "address=192.0.2.20\nnetmask=255.255.255.0\ngateway=192.0.2.1\n");
  tree.File("/etc/demo/secret.conf", "token=device-old\n", 0600);
  // The appended line makes the content differ from the device's copy, which is the program as
  // read.
  tree.File("/usr/bin/sensord", program + "\nsensord 2.0\n", 0755);
  tree.File("/usr/bin/sensor-upload", "#!/bin/sh\necho uploading\n", 0755);
  tree.File("/usr/bin/demo-tool", "#!/bin/sh\necho demo-tool 1\n", 0755);
  tree.File("/usr/lib/libsensor.so.1.0.0", Filler("libsensor-1.0.0", 180 * kKiB, kSampleMix), 0755);
  tree.File("/usr/lib/libsensor.so.1.1.0", Filler("libsensor-1.1.0", 190 * kKiB, kSampleMix), 0755);
  tree.Link("/usr/lib/libsensor.so.1", "libsensor.so.1.1.0");
  tree.Link("/usr/lib/libsensor.so", "libsensor.so.1");
  tree.File("/lib/modules/6.1.0-demo/kernel/drivers/misc/sensor.ko", Filler("sensor-ko-2", 210 * kKiB, kSampleMix));
  tree.File("/lib/modules/6.1.0-demo/kernel/drivers/net/wlan.ko", Filler("wlan-ko", 300 * kKiB, kSampleMix));
  tree.File("/lib/modules/6.1.0-demo/modules.dep", "kernel/drivers/misc/sensor.ko:\nkernel/drivers/net/wlan.ko:\n");
  // A regular file on the device, a link here, so the upgrade has to change the entry's type.
  tree.Link("/usr/share/demo/notes.txt", "doc/README");
  tree.Link("/usr/share/demo/current", "v2");
  tree.Dir("/opt", 0755);
  tree.File("/opt/demo/plugins/storage/sd/plugin.conf", "enabled=1\n");
  tree.File("/opt/demo/plugins/storage/sd/plugin.so", Filler("plugin", 64 * kKiB, kSampleMix), 0755);
  // Nothing is written below this folder, so its 0700 stays.
  tree.Dir("/var/lib/demo/queue", 0700);
  return tree.Ok();
}

// Folders are handled before their content, so a new one exists in the sandbox by the time its
// entries are put there. Entries that are not links, folders or regular files are passed over.
void StageBelow(DeviceSandbox& sandbox, const std::string& hostFolder, const std::string& deviceFolder) {
  const std::string hostPrefix = hostFolder + "/";
  const std::string devicePrefix = deviceFolder + "/";
  for (const std::string& name : ListFolder(hostFolder)) {
    const std::string host = hostPrefix + name;
    const std::string device = devicePrefix + name;
    struct stat st {};
    // lstat, not stat, so that a link is staged as a link instead of as what it points to.
    if (::lstat(host.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and returns the length. For "v1", st_size is 2, the buffer
      // holds 3 and the resize brings it back to 2.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t length = ::readlink(host.c_str(), target.data(), target.size());
      target.resize(length > 0 ? static_cast<size_t>(length) : 0);
      sandbox.PutSymlink(device, target);
    } else if (S_ISDIR(st.st_mode)) {
      // Folders the machine's root already has (through links too, such as
      // /lib) stay as they are; only new ones are made.
      struct stat existing {};
      if (::stat(device.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        sandbox.PutDirectory(device, st.st_mode & 07777);
      }
      StageBelow(sandbox, host, device);
    } else if (S_ISREG(st.st_mode)) {
      // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
      sandbox.PutHostFile(device, host, st.st_mode & 07777);
    }
  }
}

}  // namespace

// trees is assigned after everything was written, so a failure leaves it as it was. Files already
// written stay in folder, and a second call on the same folder fails because the tree roots exist.
bool MakeSampleTrees(const std::string& folder, SampleTrees& trees) {
  std::string program;
  // A real program of this machine, so that the staged sensord can be run and stays running for as
  // long as its argument says.
  if (!ReadWholeFile("/bin/sleep", program)) {
    return false;
  }
  SampleTrees made;
  made.device = folder + "/device-rootfs";
  made.target = folder + "/target-rootfs";
  made.kernelImage = folder + "/zImage";
  made.deviceTree = folder + "/imx6ull-demo.dtb";
  if (!WriteDevice(made.device, program) || !WriteTarget(made.target, program)) {
    return false;
  }
  if (!WriteWholeFile(made.kernelImage, Filler("kernel", 512 * kKiB, kSampleMix)) ||
      !WriteWholeFile(made.deviceTree, "\xd0\x0d\xfe\xed" + Filler("dtb", 24 * kKiB, kSampleMix))) {
    return false;
  }
  trees = made;
  return true;
}

void StageTree(DeviceSandbox& sandbox, const std::string& treeRoot) { StageBelow(sandbox, treeRoot, ""); }

std::string DeviceSqliteLibrary() {
  const char* library = std::getenv("FW_DEVICE_SQLITE");
  // A variable that is set but empty counts as unset, the same test as in HideDeviceSqliteLibrary,
  // so both agree on whether the build is a cross build.
  return library != nullptr && *library != '\0' ? library : FW_SQLITE_LIBRARY;
}

void HideDeviceSqliteLibrary(DeviceSandbox& sandbox) {
  const char* library = std::getenv("FW_DEVICE_SQLITE");
  if (library == nullptr || *library == '\0') {
    return;
  }
  // The library and the links the dynamic loader would find it by.
  const std::string path = library;
  // Expects a path with a slash: "/usr/lib/x/libsqlite3.so.0.8.6" gives "/usr/lib/x", where the
  // two link names are then removed before the library itself.
  const std::string folder = path.substr(0, path.rfind('/'));
  for (const char* name : {"libsqlite3.so.0", "libsqlite3.so"}) {
    sandbox.Remove(folder + "/" + name);
  }
  sandbox.Remove(path);
}

// Composes the command without running it. dbPath is the script's one argument and goes in as
// shell text, so it has to be a plain path without blanks.
std::string IndependentCheckScript(const std::string& dbPath) {
  return std::string("sh ") + sandbox::kSandboxScriptsDir + "/check-device.sh " + dbPath;
}

}  // namespace norv::scenes
