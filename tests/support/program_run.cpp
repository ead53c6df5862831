/*
 * Runs a program in a forked child and returns its exit status and what it printed. The child
 * points its output at two files and becomes the program; the parent waits, reads the files and
 * deletes them. Their names are fixed, so runs at the same time need different folders.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/test_files.h"

namespace norv::test {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& folder, const std::string& cwd) {
  ProgramRun run;
  if (argv.empty()) {
    return run;
  }
  const std::string outPath = folder + "/.program.stdout";
  const std::string errPath = folder + "/.program.stderr";
  // The child's copy of unwritten output would be written twice.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chdir, so a relative folder means the same place to child and parent.
    const int out = ::open(outPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const int err = ::open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      ::_exit(127);
    }
    // The alarm survives exec.
    ::alarm(60);
    // execv takes char* arguments; they point into a copy of the caller's.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words) {
      pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited = -1;
  // Only an interrupted wait is repeated; a failed fork gives -1 and leaves the loop.
  do {
    waited = pid > 0 ? ::waitpid(pid, &status, 0) : -1;
  } while (waited < 0 && errno == EINTR);
  // A program killed by a signal, such as the alarm, keeps status -1; a failed setup or exec gives
  // 127.
  if (waited == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = FileContent(outPath);
  run.err = FileContent(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}

}  // namespace norv::test
