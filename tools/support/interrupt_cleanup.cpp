#include "tools/support/interrupt_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fdio.h"
#include "common/safe_path.h"
#include "common/temporary_names.h"
#include "common/unique_fd.h"

namespace norv::tools {
namespace {

struct Entry {
  uint64_t id;
  InterruptCleanup::Removal kind;
  std::string path;
};

struct Registry {
  std::mutex mutex;
  std::list<Entry> entries;
  uint64_t nextId = 1;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Removes the names in the open directory that keep says to remove.
template <typename Keep>
void RemoveEntries(int directory, Keep remove) {
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) {
    return;
  }
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && remove(name)) {
      ::unlinkat(directory, name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

void Remove(const Entry& entry) {
  if (entry.kind == InterruptCleanup::Removal::kFolder) {
    io::UniqueFd folder;
    if (io::OpenDirectoryNoFollow(entry.path, folder)) {
      RemoveEntries(folder.Get(), [](const std::string&) { return true; });
    }
    ::rmdir(entry.path.c_str());
    return;
  }
  io::UniqueFd parent;
  std::string leaf;
  if (io::OpenParentDirectory(entry.path, parent, leaf)) {
    RemoveEntries(parent.Get(), [&leaf](const std::string& name) { return io::IsTemporaryOf(name, leaf); });
  }
}

sigset_t InterruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

[[noreturn]] void WaitForInterrupt(sigset_t signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  Registry& registry = TheRegistry();
  // Held until the end: the other threads cannot register or unregister
  // while their temporaries are being removed.
  registry.mutex.lock();
  // Folders last: a temporary beside an output may live in one.
  for (const Entry& entry : registry.entries) {
    if (entry.kind != InterruptCleanup::Removal::kFolder) {
      Remove(entry);
    }
  }
  for (const Entry& entry : registry.entries) {
    if (entry.kind == InterruptCleanup::Removal::kFolder) {
      Remove(entry);
    }
  }
  ::_exit(128 + signal);
}

}  // namespace

bool InstallInterruptCleanup() {
  const sigset_t signals = InterruptSignals();
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return false;
  }
  (void)TheRegistry();
  std::thread(WaitForInterrupt, signals).detach();
  return true;
}

InterruptCleanup::InterruptCleanup(Removal kind, std::string path) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  id_ = registry.nextId++;
  registry.entries.push_back(Entry{id_, kind, std::move(path)});
}

bool InterruptCleanup::MakeRegistered(Removal kind, const std::function<bool(std::string& path)>& make,
                                      std::unique_ptr<InterruptCleanup>& registered) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  std::string path;
  if (!make(path)) {
    return false;
  }
  const uint64_t id = registry.nextId++;
  registry.entries.push_back(Entry{id, kind, std::move(path)});
  registered.reset(new InterruptCleanup(id));
  return true;
}

InterruptCleanup::~InterruptCleanup() {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.remove_if([this](const Entry& entry) { return entry.id == id_; });
}

}  // namespace norv::tools
