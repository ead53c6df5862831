// fwpilot on the device: what was planted at a marker's path.
#include "tests/system/fwpilot_system_fixture.h"

namespace norv::test {
namespace {

// ---------------------------------------------------------------------------
// Marker files: what another user (or an earlier attack) planted at a
// marker's path is never followed or written through, and does not stall
// the run; the run goes on without that marker and says why.

constexpr char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

struct MarkerCase {
  const char* name;
  std::string plant;   // shell text run as root before the run
  std::string marker;  // the marker that cannot be made
  std::string reason;
  std::string package;                                     // where the package lies
  std::vector<std::pair<std::string, std::string>> after;  // probed paths and what they must be
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerTest : public FwpilotSystemTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, RefusesWhatWasPlantedAtAMarkerAndGoesOn) {
  const MarkerCase& c = GetParam();
  StagePackage(c.package);
  RunOptions options = Options();
  options.beforeScript = "chmod 1777 /tmp /tmp/ramdisk\n" + c.plant;
  std::vector<std::string> probed;
  for (const auto& [path, expected] : c.after) {
    probed.push_back(path);
  }
  SandboxResult result = RunFwpilot(options, {kFwpilot, kFeeder}, probed);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.commands, RunWith(Join({kInstall, {"rm /etc/upgrade_started"}, kClosing})));
  EXPECT_EQ(FwpilotLog(result), (LogLines{{LOG_ERR, kBanner},
                                          {LOG_ERR, "Unable to create marker " + c.marker + ": " + c.reason},
                                          Unchecked(c.package),
                                          {LOG_DEBUG, kSuccess}}));
  EXPECT_FALSE(result.feederRunning);
  auto state = Probed(result);
  for (const auto& [path, expected] : c.after) {
    EXPECT_EQ(state[path], expected) << path;
  }
}

const std::string kStartMarker = "/etc/upgrade_started";
const std::string kWaitMarker = "/tmp/ramdisk/quib-wait-during-startup";

INSTANTIATE_TEST_SUITE_P(
    Fwpilot, MarkerTest,
    ::testing::Values(MarkerCase{"LinkAtTheWaitMarker",
                                 std::string(kAsNobody) + "ln -s /etc/planted-by-link " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kWaitMarker, "link /etc/planted-by-link"},
                                  {"/etc/planted-by-link", "absent"},
                                  {kStartMarker, "absent"}}},
                      MarkerCase{"LinkToAnExistingFileAtTheWaitMarker",
                                 "echo original >/etc/victim && chmod 0600 /etc/victim\n" + std::string(kAsNobody) +
                                     "ln -s /etc/victim " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kWaitMarker, "link /etc/victim"}, {"/etc/victim", "file"}}},
                      MarkerCase{"FifoAtTheWaitMarker",
                                 std::string(kAsNobody) + "mkfifo " + kWaitMarker + "\n",
                                 kWaitMarker,
                                 "it is not a regular file",
                                 kPackage,
                                 {{kWaitMarker, "other"}, {kStartMarker, "absent"}}},
                      // /tmp/ramdisk itself missing, and a link put in its place.
                      MarkerCase{"LinkInPlaceOfTheRamdiskFolder",
                                 "rmdir /tmp/ramdisk\n" + std::string(kAsNobody) + "ln -s /etc /tmp/ramdisk\n",
                                 kWaitMarker,
                                 "folder /tmp/ramdisk: it is a symbolic link",
                                 "/tmp/ud1700000123",
                                 {{"/tmp/ramdisk", "link /etc"}, {"/etc/quib-wait-during-startup", "absent"}}},
                      // The start marker is removed by "rm" after the validator: the link
                      // itself goes, its target was never made.
                      MarkerCase{"LinkAtTheStartMarker",
                                 "ln -s /var/planted-by-link " + kStartMarker + "\n",
                                 kStartMarker,
                                 "it is a symbolic link",
                                 kPackage,
                                 {{kStartMarker, "absent"}, {"/var/planted-by-link", "absent"}, {kWaitMarker, "file"}}},
                      MarkerCase{"FifoAtTheStartMarker",
                                 "mkfifo " + kStartMarker + "\n",
                                 kStartMarker,
                                 "it is not a regular file",
                                 kPackage,
                                 {{kStartMarker, "absent"}, {kWaitMarker, "file"}}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
