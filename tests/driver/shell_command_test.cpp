#include "device/shell_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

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
