/*
 * Checks which release a device is offered, in two layers. RolloutPoint gives an identity a point
 * below 10000 for each release, and InRollout compares that point with a share in basis points.
 * ChooseRelease then walks a release index for the newest one that fits the device, and says
 * whether a delta or the full package is used. The parameterized cases share one small index and
 * vary only the device, while the last test varies the shares instead.
 */
#include "fetch/release_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::fetch {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The last PackageRef field is the state digest the release leaves on a device, which is what the
// cases tell releases apart by. The field before it is the same kA for every release. The rollout
// share keeps its default, so a test that needs a limited share sets it afterwards.
Release MakeRelease(uint64_t version, const std::string& digest, const std::string& compatible = "") {
  Release release;
  release.version = version;
  release.compatible = compatible;
  release.full = PackageRef{"full-" + std::to_string(version), 100, kA, digest};
  return release;
}

// A release's share holds a device for every share above its point and
// for none at or below: raising the share never sends a device back.
TEST(RolloutTest, ShareAboveTheDevicesPointAlwaysIncludesIt) {
  for (int device = 0; device < 200; ++device) {
    const std::string identity = "device-" + std::to_string(device);
    const uint32_t point = RolloutPoint(identity, 42);
    ASSERT_LT(point, 10000u);
    // A stride of 97 samples the range cheaply but can step over the exact boundary, so the checks
    // at point and point + 1 after the loop pin it.
    for (uint32_t share = 0; share <= 10000; share += 97) {
      EXPECT_EQ(InRollout(identity, 42, share), share > point) << identity << " share " << share;
    }
    // The point is at most 9999, so point + 1 is at most 10000 and still a valid share.
    EXPECT_TRUE(InRollout(identity, 42, point + 1));
    EXPECT_FALSE(InRollout(identity, 42, point));
    EXPECT_EQ(RolloutPoint(identity, 42), point);
  }
}

TEST(RolloutTest, PointsSpreadOverTheFleetAndDifferPerRelease) {
  int inTenPercent = 0;
  int samePoint = 0;
  for (int device = 0; device < 2000; ++device) {
    const std::string identity = "machine-" + std::to_string(device);
    // 1000 basis points is ten percent, so about 200 of the 2000 devices should be in. The bounds
    // of 140 and 260 leave room for an uneven hash, and as the identities are fixed the count is
    // the same on each run.
    inTenPercent += InRollout(identity, 7, 1000) ? 1 : 0;
    // With 10000 possible points, 2000 devices should agree by chance about 0.2 times. A point
    // that ignored the release would agree 2000 times and always give the same devices the first
    // share.
    samePoint += RolloutPoint(identity, 7) == RolloutPoint(identity, 8) ? 1 : 0;
  }
  EXPECT_GT(inTenPercent, 140);
  EXPECT_LT(inTenPercent, 260);
  EXPECT_LT(samePoint, 5);
}

struct ChoiceCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  DeviceFacts device;
  uint64_t version;  // 0: nothing chosen
  bool delta;
};

class ChooseReleaseTest : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  // Releases 3 and 5 are for board-x and 6 is for board-y. The delta of release 5 is keyed by kA,
  // the state digest of release 3, and ends at kB just as the full package does, so both ways lead
  // to the same state.
  static ReleaseIndex Index() {
    ReleaseIndex index;
    index.releases.push_back(MakeRelease(3, kA, "board-x"));
    Release five = MakeRelease(5, kB, "board-x");
    five.deltas[kA] = PackageRef{"delta-3-5", 10, kC, kB};
    index.releases.push_back(five);
    index.releases.push_back(MakeRelease(6, kC, "board-y"));
    return index;
  }
};

TEST_P(ChooseReleaseTest, PicksTheNewestThatFits) {
  const ReleaseIndex index = Index();
  const Choice choice = ChooseRelease(index, GetParam().device);
  if (GetParam().version == 0) {
    EXPECT_EQ(choice.release, nullptr) << choice.why;
    return;
  }
  // This has to be an ASSERT, as the lines after it dereference the release and its package.
  ASSERT_NE(choice.release, nullptr) << choice.why;
  EXPECT_EQ(choice.release->version, GetParam().version);
  EXPECT_EQ(choice.delta, GetParam().delta);
  EXPECT_EQ(choice.package->url, GetParam().delta ? "delta-3-5" : "full-" + std::to_string(GetParam().version));
}

// The installed digest, not the recorded version, tells where a device stands: with kA and a
// recorded 5 it is still offered 5, by the delta from kA. An interrupted device gets the full
// package even when its digest is already kB. With kC it is at release 6, so nothing is chosen
// rather than falling back to 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseReleaseTest,
    ::testing::Values(ChoiceCase{"NoIdentityTakesTheNewestFull", {"d", std::string("board-x"), "", 0, false}, 5, false},
                      ChoiceCase{"AtTheDeltasBase", {"d", std::string("board-x"), kA, 3, false}, 5, true},
                      ChoiceCase{"AtTheNewestAlready", {"d", std::string("board-x"), kB, 5, false}, 0, false},
                      ChoiceCase{
                          "FailedUpgradeRecordedItsVersion", {"d", std::string("board-x"), kA, 5, false}, 5, true},
                      ChoiceCase{"InterruptedTakesTheFull", {"d", std::string("board-x"), kA, 3, true}, 5, false},
                      ChoiceCase{"InterruptedAtTheDigestAlready", {"d", std::string("board-x"), kB, 5, true}, 5, false},
                      ChoiceCase{"RecordAboveEveryRelease", {"d", std::string("board-x"), "", 9, false}, 0, false},
                      ChoiceCase{"OtherProduct", {"d", std::string("board-y"), "", 0, false}, 6, false},
                      ChoiceCase{"UnknownProduct", {"d", std::string("board-z"), "", 0, false}, 0, false},
                      ChoiceCase{"NoCompatibleFileTakesAny", {"d", std::nullopt, "", 0, false}, 6, false},
                      ChoiceCase{"NeverBackToAnOlderRelease", {"d", std::nullopt, kC, 0, false}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChooseReleaseTest, ReleaseOutsideTheShareIsPassedOverForTheNextThatFits) {
  ReleaseIndex index;
  index.releases.push_back(MakeRelease(3, kA));
  index.releases.push_back(MakeRelease(4, kB));
  // A share of 0 takes in no device, since a point is never below 0 and the share must be above
  // it. Release 4 is then skipped for release 3.
  index.releases[1].rolloutBasisPoints = 0;
  const Choice choice = ChooseRelease(index, DeviceFacts{"d", std::nullopt, "", 0, false});
  ASSERT_NE(choice.release, nullptr);
  EXPECT_EQ(choice.release->version, 3u);
  index.releases[0].rolloutBasisPoints = 0;
  const Choice none = ChooseRelease(index, DeviceFacts{"d", std::nullopt, "", 0, false});
  EXPECT_EQ(none.release, nullptr);
  EXPECT_NE(none.why.find("not rolled out"), std::string::npos) << none.why;
}

}  // namespace
}  // namespace norv::fetch
