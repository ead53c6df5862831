// power-cut: runs a program under ptrace and kills one watched process with
// SIGKILL right after a chosen file-system change of its own has completed,
// so that a test sees the device exactly as a power cut at that moment would
// leave it (apart from data that was never synced, which a process kill
// cannot lose). Also the census: without a kill option it only logs.
//
//   power-cut --log FILE [--watch NAME] [--kill-after-change N | --kill-after-write N]
//             -- PROGRAM [ARGS...]
//
// PROGRAM and every process it starts are traced. Watched are the processes
// whose executable's base name is NAME (default: PROGRAM's base name), from
// the moment they exec it. For them every successful call that changes the
// file system is a "change", numbered from 1: open/openat/creat with O_CREAT,
// mkdir, rename, symlink, link, chmod, fchmod, unlink, truncate (and their
// *at forms); every successful write to a file (not a socket, pipe or
// device) is a "write", numbered separately. The log gets one line each:
//   change <n> <writes so far> <call> <path>
//   write <n> <path>
//   killed <pid> after change <n>   |   killed <pid> after write <n>
//   exit <status>
// The process is killed in the syscall-exit stop of the chosen call: the call
// has taken effect and the program has not run a further instruction.
//
// Exit status: PROGRAM's own (128 + N when a signal N ended it); 125 when the
// tracing itself failed.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kTracingFailed = 125;

struct Options {
  std::string logPath;
  std::string watchName;
  long killAfterChange = 0;  // 0: none
  long killAfterWrite = 0;
  std::vector<std::string> program;
};

struct Registers {
  long number = -1;
  long args[6] = {};
  long result = 0;
};

#if defined(__x86_64__)
bool ReadRegisters(pid_t pid, Registers& registers) {
  user_regs_struct raw{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &raw) != 0) {
    return false;
  }
  registers.number = static_cast<long>(raw.orig_rax);
  const unsigned long long args[6] = {raw.rdi, raw.rsi, raw.rdx, raw.r10, raw.r8, raw.r9};
  for (int i = 0; i < 6; ++i) {
    registers.args[i] = static_cast<long>(args[i]);
  }
  registers.result = static_cast<long>(raw.rax);
  return true;
}
#elif defined(__aarch64__)
bool ReadRegisters(pid_t pid, Registers& registers) {
  user_regs_struct raw{};
  iovec vector{&raw, sizeof raw};
  if (::ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0) {
    return false;
  }
  registers.number = static_cast<long>(raw.regs[8]);
  for (int i = 0; i < 6; ++i) {
    registers.args[i] = static_cast<long>(raw.regs[i]);
  }
  registers.result = static_cast<long>(raw.regs[0]);
  return true;
}
#else
#error "power-cut reads system-call registers on x86_64 and aarch64 only"
#endif

// Which argument holds what a change is about.
enum class Subject { kPathArg, kFdArg, kOpenFlags };

struct ChangeCall {
  long number;
  const char* name;
  Subject subject;
  int pathArg;   // kPathArg, kOpenFlags: the path; kFdArg: the descriptor
  int flagsArg;  // kOpenFlags only
};

const ChangeCall kChangeCalls[] = {
#ifdef SYS_open
    {SYS_open, "open", Subject::kOpenFlags, 0, 1},
#endif
#ifdef SYS_creat
    {SYS_creat, "creat", Subject::kPathArg, 0, -1},
#endif
    {SYS_openat, "openat", Subject::kOpenFlags, 1, 2},
#ifdef SYS_mkdir
    {SYS_mkdir, "mkdir", Subject::kPathArg, 0, -1},
#endif
    {SYS_mkdirat, "mkdirat", Subject::kPathArg, 1, -1},
#ifdef SYS_rename
    {SYS_rename, "rename", Subject::kPathArg, 1, -1},
#endif
#ifdef SYS_renameat
    {SYS_renameat, "renameat", Subject::kPathArg, 3, -1},
#endif
    {SYS_renameat2, "renameat2", Subject::kPathArg, 3, -1},
#ifdef SYS_symlink
    {SYS_symlink, "symlink", Subject::kPathArg, 1, -1},
#endif
    {SYS_symlinkat, "symlinkat", Subject::kPathArg, 2, -1},
#ifdef SYS_link
    {SYS_link, "link", Subject::kPathArg, 1, -1},
#endif
    {SYS_linkat, "linkat", Subject::kPathArg, 3, -1},
#ifdef SYS_chmod
    {SYS_chmod, "chmod", Subject::kPathArg, 0, -1},
#endif
    {SYS_fchmod, "fchmod", Subject::kFdArg, 0, -1},         {SYS_fchmodat, "fchmodat", Subject::kPathArg, 1, -1},
#ifdef SYS_unlink
    {SYS_unlink, "unlink", Subject::kPathArg, 0, -1},
#endif
    {SYS_unlinkat, "unlinkat", Subject::kPathArg, 1, -1},   {SYS_truncate, "truncate", Subject::kPathArg, 0, -1},
    {SYS_ftruncate, "ftruncate", Subject::kFdArg, 0, -1},
};

const long kWriteCalls[] = {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev,
#ifdef SYS_pwritev2
                            SYS_pwritev2
#endif
};

struct Tracee {
  bool watched = false;
  bool execSeen = false;  // watched was decided by the process's own exec
  bool inSyscall = false;
  Registers entry;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ptrace and process_vm_readv take addresses and data words as pointers.
void* AsPointer(long value) { return reinterpret_cast<void*>(value); }  // NOLINT(performance-no-int-to-ptr)

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(4096);
  ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

std::string ExecutableName(pid_t pid) { return BaseName(ReadLink("/proc/" + std::to_string(pid) + "/exe")); }

// The process name (at most 15 characters). A program of another
// architecture run through binfmt_misc has the emulator as its executable but
// its own name here.
std::string ProcessName(pid_t pid) {
  std::string name;
  if (FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, comm) != nullptr) {
      name = buffer;
    }
    (void)std::fclose(comm);  // read only
  }
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

bool IsWatched(pid_t pid, const std::string& watchName) {
  return ExecutableName(pid) == watchName || (!watchName.empty() && ProcessName(pid) == watchName.substr(0, 15));
}

std::string FdPath(pid_t pid, long fd) {
  return ReadLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// A NUL-terminated string in the tracee's memory.
std::string ReadString(pid_t pid, long address) {
  std::string text;
  char chunk[256];
  while (text.size() < 65536) {
    iovec local{chunk, sizeof chunk};
    iovec remote{AsPointer(address + static_cast<long>(text.size())), sizeof chunk};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) {
      // The chunk may cross into an unmapped page: fall back to words.
      errno = 0;
      long word = ::ptrace(PTRACE_PEEKDATA, pid, AsPointer(address + static_cast<long>(text.size())), nullptr);
      if (errno != 0) {
        return text;
      }
      std::memcpy(chunk, &word, sizeof word);
      got = sizeof word;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\0') {
        return text;
      }
      text += chunk[i];
    }
  }
  return text;
}

bool IsFile(const std::string& fdPath) {
  return !fdPath.empty() && fdPath[0] == '/' && fdPath.compare(0, 5, "/dev/") != 0 &&
         fdPath.compare(0, 6, "/proc/") != 0;
}

class Tracer {
 public:
  Tracer(Options options, FILE* log) : options_(std::move(options)), log_(log) {}

  int Run();

 private:
  void Note(const std::string& line) {
    (void)std::fprintf(log_, "%s\n", line.c_str());
    (void)std::fflush(log_);
  }
  void Resume(pid_t pid, int signal) {
    const Tracee& tracee = tracees_[pid];
    (void)::ptrace(tracee.watched ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, AsPointer(signal));
  }
  // Starts the program stopped and traced; its pid, or -1.
  pid_t StartRoot();
  // Handles one stop of a traced process.
  void Stopped(pid_t pid, int status);
  // True when the process was killed.
  bool SyscallStop(pid_t pid);
  bool Classify(pid_t pid, const Registers& entry, long result);
  void Kill(pid_t pid, const std::string& why) {
    (void)::kill(pid, SIGKILL);
    killed_ = true;
    Note("killed " + std::to_string(pid) + " after " + why);
  }

  Options options_;
  FILE* log_;
  std::map<pid_t, Tracee> tracees_;
  long changes_ = 0;
  long writes_ = 0;
  bool killed_ = false;
};

bool Tracer::Classify(pid_t pid, const Registers& entry, long result) {
  if (result < 0) {
    return false;
  }
  for (long number : kWriteCalls) {
    if (entry.number == number) {
      std::string path = FdPath(pid, entry.args[0]);
      if (entry.args[0] < 3 || !IsFile(path) || result == 0) {
        return false;
      }
      ++writes_;
      Note("write " + std::to_string(writes_) + " " + path);
      if (!killed_ && options_.killAfterWrite == writes_) {
        Kill(pid, "write " + std::to_string(writes_));
        return true;
      }
      return false;
    }
  }
  for (const ChangeCall& call : kChangeCalls) {
    if (entry.number != call.number) {
      continue;
    }
    std::string path;
    switch (call.subject) {
      case Subject::kOpenFlags:
        if ((entry.args[call.flagsArg] & O_CREAT) == 0) {
          return false;
        }
        path = ReadString(pid, entry.args[call.pathArg]);
        break;
      case Subject::kPathArg:
        path = ReadString(pid, entry.args[call.pathArg]);
        break;
      case Subject::kFdArg:
        path = FdPath(pid, entry.args[call.pathArg]);
        break;
    }
    ++changes_;
    Note("change " + std::to_string(changes_) + " " + std::to_string(writes_) + " " + call.name + " " + path);
    if (!killed_ && options_.killAfterChange == changes_) {
      Kill(pid, "change " + std::to_string(changes_));
      return true;
    }
    return false;
  }
  return false;
}

bool Tracer::SyscallStop(pid_t pid) {
  Tracee& tracee = tracees_[pid];
  Registers registers;
  if (!ReadRegisters(pid, registers)) {
    return false;
  }
  if (!tracee.inSyscall) {
    tracee.inSyscall = true;
    tracee.entry = registers;
    return false;
  }
  tracee.inSyscall = false;
  return Classify(pid, tracee.entry, registers.result);
}

pid_t Tracer::StartRoot() {
  // execv takes char*; they point into a copy the child may change.
  std::vector<std::string> words = options_.program;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t root = ::fork();
  if (root == 0) {
    (void)::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    (void)::kill(::getpid(), SIGSTOP);  // the tracer sets its options while the child waits here
    ::execv(argv[0], argv.data());
    std::perror("power-cut: exec");
    ::_exit(127);
  }
  int status = 0;
  if (root < 0 || ::waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) {
    return -1;
  }
  const long traceOptions =
      PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
  if (::ptrace(PTRACE_SETOPTIONS, root, nullptr, AsPointer(traceOptions)) != 0) {
    std::perror("power-cut: PTRACE_SETOPTIONS");
    (void)::kill(root, SIGKILL);
    return -1;
  }
  tracees_[root] = Tracee{};
  Resume(root, 0);
  return root;
}

void Tracer::Stopped(pid_t pid, int status) {
  const bool known = tracees_.count(pid) != 0;
  Tracee& tracee = tracees_[pid];
  const int signal = WSTOPSIG(status);
  const int event = status >> 16;
  int deliver = 0;
  if (signal == (SIGTRAP | 0x80)) {
    if (SyscallStop(pid)) {
      return;  // killed: SIGKILL needs no resuming
    }
  } else if (event == PTRACE_EVENT_EXEC) {
    tracee.watched = IsWatched(pid, options_.watchName);
    tracee.execSeen = true;
    tracee.inSyscall = true;  // the next syscall stop is execve's exit
  } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
    unsigned long child = 0;
    // The child inherits the parent's state unless it has already exec'd:
    // after a vfork (posix_spawn, system) the child runs, and may exec the
    // watched program, before the parent's event is reported here.
    if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) {
      Tracee& born = tracees_[static_cast<pid_t>(child)];
      if (!born.execSeen) {
        born.watched = tracee.watched;
      }
    }
  } else if (event == 0 && (known || signal != SIGSTOP)) {
    // A signal for the process (the stop every automatically attached child
    // starts with is not one); a group stop has no signal information.
    siginfo_t info{};
    deliver = ::ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0 ? signal : 0;
  }
  Resume(pid, deliver);
}

int Tracer::Run() {
  const pid_t root = StartRoot();
  if (root < 0) {
    return kTracingFailed;
  }
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      return kTracingFailed;  // the root ended without being reported
    }
    if (WIFSTOPPED(status)) {
      Stopped(pid, status);
    } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
      tracees_.erase(pid);
      if (pid == root) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Note("exit " + std::to_string(code));
        return code;  // whatever still runs is detached when the tracer ends
      }
    }
  }
}

int Usage(const char* why) {
  (void)std::fprintf(stderr,
                     "power-cut: %s\nusage: power-cut --log FILE [--watch NAME] "
                     "[--kill-after-change N | --kill-after-write N] -- PROGRAM [ARGS...]\n",
                     why);
  return kTracingFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      return Usage("option without value");
    }
    const std::string value = argv[++i];
    if (arg == "--log") {
      options.logPath = value;
    } else if (arg == "--watch") {
      options.watchName = value;
    } else if (arg == "--kill-after-change") {
      options.killAfterChange = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--kill-after-write") {
      options.killAfterWrite = std::strtol(value.c_str(), nullptr, 10);
    } else {
      return Usage("unknown option");
    }
  }
  for (; i < argc; ++i) {
    options.program.push_back(argv[i]);
  }
  if (options.program.empty() || options.logPath.empty()) {
    return Usage("needs --log and a program");
  }
  if (options.watchName.empty()) {
    options.watchName = BaseName(options.program[0]);
  }
  FILE* log = std::fopen(options.logPath.c_str(), "we");
  if (log == nullptr) {
    std::perror("power-cut: log");
    return kTracingFailed;
  }
  // LeakSanitizer inspects a sanitizer build's process with ptrace at its
  // exit, which a process already traced cannot allow.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  const std::string merged =
      std::string(asanOptions != nullptr && *asanOptions != '\0' ? asanOptions + std::string(":") : "") +
      "detect_leaks=0";
  (void)::setenv("ASAN_OPTIONS", merged.c_str(), 1);
  Tracer tracer(std::move(options), log);
  const int status = tracer.Run();
  (void)std::fclose(log);
  return status;
}
