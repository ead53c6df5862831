#include "device/shell_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "device/stop_signal.h"

namespace norv::upgrader {
namespace {

int ExitStatusOf(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The wait status, as system(3) would give it.
TEST(RunShellCommand, ReturnsTheShellsWaitStatus) {
  EXPECT_EQ(ExitStatusOf(RunShellCommand("exit 0")), 0);
  EXPECT_EQ(ExitStatusOf(RunShellCommand("exit 42")), 42);
  EXPECT_EQ(ExitStatusOf(RunShellCommand("test \"$0\" = sh && test $# -eq 0")), 0);
  const int killed = RunShellCommand("kill -KILL $$");
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
  // A text that begins like an option is still the command.
  EXPECT_EQ(ExitStatusOf(RunShellCommand("-x 2>/dev/null")), 127);
}

// The variables given reach the shell, each replacing an inherited one of its
// name (just once in the environment); the rest of the environment is kept.
TEST(RunShellCommand, AddsTheGivenVariablesToTheEnvironment) {
  ASSERT_EQ(::setenv("FWUP_TEST_RESULT", "inherited", 1), 0);
  ASSERT_EQ(::setenv("FWUP_TEST_KEPT", "kept", 1), 0);
  const char* const check =
      "test \"$FWUP_TEST_RESULT\" = \"/run/x y/result.json\" && test \"$FWUP_TEST_KEPT\" = kept && "
      "test \"$(env | grep -c '^FWUP_TEST_RESULT=')\" = 1";
  EXPECT_EQ(ExitStatusOf(RunShellCommand(check, {"FWUP_TEST_RESULT=/run/x y/result.json"})), 0);
  EXPECT_EQ(ExitStatusOf(RunShellCommand("test \"$FWUP_TEST_RESULT\" = inherited", {})), 0);
  EXPECT_EQ(ExitStatusOf(RunShellCommand("test \"$FWUP_TEST_RESULT\" = inherited")), 0);
  // A name that only begins like the variable's is another variable.
  EXPECT_EQ(ExitStatusOf(RunShellCommand("test \"$FWUP_TEST_RESULT\" = inherited", {"FWUP_TEST_RESUL=x"})), 0);
  ASSERT_EQ(::unsetenv("FWUP_TEST_RESULT"), 0);
  ASSERT_EQ(::unsetenv("FWUP_TEST_KEPT"), 0);
}

// In a forked child, whose signal state the test may change. Exit status 0
// means every check held; another number tells which failed.
void ExpectInChild(void (*body)()) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// No signal blocked, and none of 1-31 ignored (the C library keeps the
// real-time signals it reserves for itself out of reach). Read by the shell
// itself, without a fork, during which a shell blocks signals.
constexpr char kDefaultSignalState[] =
    "while read -r key value; do case $key in SigBlk:) blocked=$value ;; SigIgn:) ignored=$value ;; esac; "
    "done </proc/$$/status; case $blocked in *[!0]*) exit 1 ;; esac; "
    "test $(( 0x$ignored & 0x7fffffff )) -eq 0";

// Whatever the driver inherited or installs, the shell starts with every
// signal at its default and none blocked; system(3) passes an ignored
// SIGINT on.
TEST(RunShellCommand, StartsTheShellWithDefaultSignals) {
  ExpectInChild([] {
    InstallSignalHandlers();
    (void)signal(SIGQUIT, SIG_IGN);
    (void)signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (ExitStatusOf(RunShellCommand(kDefaultSignalState)) != 0) {
      std::_Exit(1);
    }
    if (ExitStatusOf(std::system(kDefaultSignalState)) == 0) {  // NOLINT(cert-env33-c)
      std::_Exit(2);                                            // the check itself sees nothing
    }
  });
}

// A stop signal that arrives while a command runs is noted, not lost (as
// system(3) loses SIGINT), and the command runs to its end.
TEST(RunShellCommand, NotesAStopSignalThatArrivesWhileItRuns) {
  ExpectInChild([] {
    InstallSignalHandlers();
    if (ReceivedStopSignal() != 0) {
      std::_Exit(1);
    }
    if (ExitStatusOf(RunShellCommand("kill -INT $PPID; kill -TERM $PPID; exit 3")) != 3) {
      std::_Exit(2);
    }
    if (ReceivedStopSignal() != SIGINT) {  // the first one counts
      std::_Exit(3);
    }
  });
}

// The lines a command writes to the pipe it is given, in order, an
// over-long one dropped whole; the descriptor lies above 2 and is the only
// one the shell gets of the pipe.
TEST(RunShellCommandReading, GivesTheLinesWrittenToItsPipe) {
  const struct {
    const char* name;
    std::string command;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines in order",
       "test \"$FWUP_TEST_FD\" -gt 2 && printf 'one\\ntwo\\n' >&$FWUP_TEST_FD && echo three >&$FWUP_TEST_FD",
       0,
       {"one", "two", "three"}},
      {"no line", "exit 3", 3, {}},
      {"an unended last line is dropped", "printf 'whole\\npart' >&$FWUP_TEST_FD", 0, {"whole"}},
      {"over-long line dropped",
       "head -c " + std::to_string(kOutputLineLimit + 1) +
           " /dev/zero | tr '\\0' x >&$FWUP_TEST_FD; "
           "printf '\\nafter\\n' >&$FWUP_TEST_FD",
       0,
       {"after"}},
      {"the variables given", "echo \"$FWUP_TEST_OTHER\" >&$FWUP_TEST_FD", 0, {"other value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const int status = RunShellCommandReading(c.command, {"FWUP_TEST_OTHER=other value"}, "FWUP_TEST_FD",
                                              [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(ExitStatusOf(status), c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

// Something the command leaves running with the pipe open does not hold
// the caller once the shell has ended.
TEST(RunShellCommandReading, EndsWithTheShellThoughAChildKeepsThePipe) {
  std::vector<std::string> lines;
  const time_t start = ::time(nullptr);
  const int status =
      RunShellCommandReading("(sleep 5 >&$FWUP_TEST_FD &); echo started >&$FWUP_TEST_FD", {}, "FWUP_TEST_FD",
                             [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(ExitStatusOf(status), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
  EXPECT_LT(::time(nullptr) - start, 4);
}

TEST(InstallSignalHandlers, AWriteToAClosedPipeFailsQuietly) {
  ExpectInChild([] {
    InstallSignalHandlers();
    int ends[2];
    if (::pipe(ends) != 0) {
      std::_Exit(1);
    }
    (void)::close(ends[0]);
    if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) {
      std::_Exit(2);
    }
    if (ReceivedStopSignal() != 0) {
      std::_Exit(3);
    }
  });
}

}  // namespace
}  // namespace norv::upgrader
