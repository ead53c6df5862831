#include "tools/support/interrupt_cleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "tests/support/scratch_test.h"

namespace {

using norv::tools::InterruptCleanup;

class InterruptCleanupTest : public norv::test::ScratchTest {};

// The interrupt comes while the thing is being made, the worst moment: made,
// not yet registered. The waiting thread must hold off until it is, then
// remove it and end the process with 128 + the signal.
TEST_F(InterruptCleanupTest, AnInterruptWhileMakingFindsWhatWasMadeRegistered) {
  const std::string folderPattern = Path(".out.XXXXXX");
  const std::string target = Path("out");
  const struct {
    const char* name;
    InterruptCleanup::Removal kind;
    int signal;
  } cases[] = {
      {"a scratch folder", InterruptCleanup::Removal::kFolder, SIGTERM},
      {"a temporary beside the output", InterruptCleanup::Removal::kTemporariesOf, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);  // a hang ends by SIGALRM, which the parent reports
      if (!norv::tools::InstallInterruptCleanup()) {
        ::_exit(1);
      }
      norv::io::AtomicFile temporary;
      std::string pattern = folderPattern;
      const auto make = [&](std::string& made) {
        bool ok = false;
        if (c.kind == InterruptCleanup::Removal::kFolder) {
          ok = ::mkdtemp(pattern.data()) != nullptr;
          made = pattern;
        } else {
          ok = temporary.Create(target, 0644);
          made = target;
        }
        ::kill(::getpid(), c.signal);
        // Time for the waiting thread to take the signal and reach the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ok;
      };
      std::unique_ptr<InterruptCleanup> registered;
      if (!InterruptCleanup::MakeRegistered(c.kind, make, registered)) {
        ::_exit(2);
      }
      for (;;) {
        ::pause();
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    EXPECT_TRUE(List(root_).empty()) << ::testing::PrintToString(List(root_));
  }
}

}  // namespace
