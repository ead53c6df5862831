#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The calls whose order makes a replacement durable, and those that change
// a mode, as the code under test makes them. A test binary that compiles
// traced_calls.cpp in puts its own fsync, fdatasync, syncfs, renameat, linkat, chmod,
// fchmodat, fchmod and openat in front of the C library's: each notes the call while
// a trace runs, runs a hook the test set for it, then makes the real call.
namespace norv::test::traced {

enum class Call {
  kSync,       // fsync or fdatasync
  kSyncAll,    // syncfs
  kRename,     // renameat
  kLink,       // linkat
  kPathChmod,  // chmod or fchmodat: by name, so through a link swapped in
  kFdChmod,    // fchmod
  kCreate,     // openat with O_CREAT
};

struct Event {
  Call call;
  ino_t inode = 0;         // kSync, kSyncAll, kFdChmod: the descriptor's file
  bool directory = false;  // kSync, kSyncAll: whether that is a folder
  std::string name;        // kRename: the new name; kLink, kPathChmod, kCreate: the name
};

// Starts noting calls, dropping what an earlier trace noted.
void Start();
// Stops noting, drops the hooks that did not run, and returns the calls
// noted since Start, in order.
std::vector<Event> Stop();

// Runs hook once, just before the next call of that kind while a trace runs.
// What the hook itself calls is neither noted nor hooked.
// The hook gets the name the call is about (empty for descriptor calls).
void Before(Call call, std::function<void(const std::string& name)> hook);

}  // namespace norv::test::traced
