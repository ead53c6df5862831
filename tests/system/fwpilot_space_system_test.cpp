// fwpilot on the device: making room on "/" before the package is unpacked.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Making room on "/" before the package is unpacked.

struct CleanupCase {
  const char* name;
  // Size given to "/" in the sandbox, weighed against the 26214400 bytes (25 MiB) the run
  // requires. In StaticFilesSuffice, 30 MiB less about 9 MiB of staged files leaves about 21, too
  // little; removing the 8 MiB of listed files brings it to about 29. In NothingSuffices the 8 MiB
  // unlisted file stays, so even after the removal only about 22 MiB are free.
  uint64_t rootSizeBytes;
  std::vector<std::pair<std::string, uint64_t>> listed;    // files of the removal list, with sizes
  std::vector<std::pair<std::string, uint64_t>> unlisted;  // other files, which stay
  // Also true when the run then gives up for lack of room: files already removed are not put back.
  bool listedRemoved;
  // As CleanupLines returns them, with the measured number replaced by "N"; empty when no cleanup
  // is expected.
  std::vector<std::string> cleanupLines;
  // 1 when the run goes through to its end, 0 when it stops early for lack of room.
  int exitStatus;
  LogLines log;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanupCase; failures then show the case name.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class CleanupTest : public FwpilotSystemTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, RemovesListedFilesOnlyWhenShortOfRoom) {
  const CleanupCase& c = GetParam();
  std::vector<std::string> probed;
  for (const auto& group : {c.listed, c.unlisted}) {
    for (const auto& [path, size] : group) {
      // Written out at full length, so that the file really takes up its share of the room.
      sandbox_.PutFile(path, std::string(size, 'x'));
      probed.push_back(path);
    }
  }
  StagePackage(kPackage);
  RunOptions options = Options();
  options.rootSizeBytes = c.rootSizeBytes;
  // The fixture probes only its own fixed paths; without the extra ones, the state lookups below
  // would yield empty strings and fail.
  SandboxResult result = RunFwpilot(options, {kFwpilot, kFeeder}, probed);

  EXPECT_EQ(result.exitStatus, c.exitStatus);
  uint64_t freeBytes = 0;
  EXPECT_EQ(CleanupLines(result.stdoutText, freeBytes), c.cleanupLines) << result.stdoutText;
  // Stays 0 when no "FreeSpace: " line was printed, as in the cases without a successful cleanup,
  // so there is nothing to bound.
  if (freeBytes != 0) {
    // The exact figure varies, so it is only held between the required room and the whole size of
    // "/".
    EXPECT_GE(freeBytes, 26214400u);
    EXPECT_LE(freeBytes, c.rootSizeBytes);
  }
  EXPECT_EQ(FwpilotLog(result), c.log);

  auto state = Probed(result);
  for (const auto& [path, size] : c.listed) {
    EXPECT_EQ(state[path], c.listedRemoved ? "absent" : "file") << path;
  }
  for (const auto& [path, size] : c.unlisted) {
    EXPECT_EQ(state[path], "file") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, CleanupTest,
    ::testing::Values(
        CleanupCase{"NoneNeeded",
                    40 * kMiB,
                    {{"/usr/sbin/ip6tables", 4 * kMiB}, {"/web/config/dsl.html", 4096}, {"/tmp/treecheck", 4096}},
                    {},
                    false,
                    {},
                    1,
                    {{LOG_ERR, kBanner}, Unchecked(), {LOG_DEBUG, kSuccess}}},
        CleanupCase{"StaticFilesSuffice",
                    30 * kMiB,
                    {{"/usr/sbin/ip6tables", 3 * kMiB},
                     {"/usr/sbin/ip6tables-multi", 2 * kMiB},
                     {"/usr/sbin/ip6tables-save", 1 * kMiB},
                     {"/web/config/wan.html", 1 * kMiB},
                     {"/web/status/wireless_status.html", 1 * kMiB},
                     {"/usr/etc/zebra.conf.sample", 4096},
                     {"/tmp/treecheck", 4096}},
                    {{"/usr/sbin/iptables", 1 * kMiB}, {"/web/config/index.html", 4096}},
                    true,
                    {"Clearing unused static files", "Enough space created after clearing static files", "FreeSpace: N",
                     "Required: 26214400"},
                    1,
                    {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, Unchecked(), {LOG_DEBUG, kSuccess}}},
        CleanupCase{"NothingSuffices",
                    30 * kMiB,
                    {{"/usr/sbin/ip6tables-restore", 2 * kMiB}, {"/web/config/dmz.html", 4096}},
                    {{"/var/lib/bulk.bin", 8 * kMiB}},
                    true,
                    kNoStageFrees,
                    0,
                    {{LOG_ERR, kBanner}, {LOG_DEBUG, kCleanupStarts}, {LOG_ERR, kCleanupFailed}}}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
