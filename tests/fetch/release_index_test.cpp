/*
 * Checks the text form of a release index: what SerializeReleaseIndex writes, ParseReleaseIndex
 * reads back, a missing rollout gets a default, and malformed text is refused with an error. The
 * helpers build JSON by joining strings, so a case can spoil one release while the header around
 * it stays valid.
 */
#include "fetch/release_index.h"

#include <gtest/gtest.h>

namespace norv::fetch {
namespace {

const std::string kSha(64, 'a');
const std::string kBase(64, 'b');

// The header is complete and valid, so a refusal of text built here comes from the release put
// into it.
std::string Index(const std::string& releases) {
  return R"({"format": 1, "sequence": 9, "issued": 1700000000, "expires": 1700086400, "releases": [)" + releases + "]}";
}

// Gives the member without braces around it, so a caller can put other members before or after it
// in the same release object.
std::string Full() { return R"("full": {"url": "r.fw", "size": 10, "sha256": ")" + kSha + R"("})"; }

TEST(ReleaseIndexTest, RoundTripsThroughItsText) {
  ReleaseIndex index;
  index.format = kIndexFormat;
  index.sequence = 3;
  index.issued = 1700000000;
  index.expires = 1700000100;
  Release release;
  release.version = 12;
  release.compatible = "board-a";
  // 1250 basis points is 12.5 percent, a share that is no whole percent, so rounding to one in the
  // text would show up here.
  release.rolloutBasisPoints = 1250;
  release.full = PackageRef{"r12.fw", 100, kSha, kBase};
  // Unlike the full package, this one has an absolute URL and no state digest. Both forms must be
  // accepted, and the URL must come back unchanged.
  release.deltas[kBase] = PackageRef{"https://cdn.example/d.fw", 7, kSha, ""};
  index.releases.push_back(release);
  ReleaseIndex parsed;
  std::string error;
  // Parsing must succeed before the checks go on, because they index into the parsed releases.
  ASSERT_TRUE(ParseReleaseIndex(SerializeReleaseIndex(index), parsed, error)) << error;
  EXPECT_EQ(parsed.sequence, 3u);
  EXPECT_EQ(parsed.expires, 1700000100);
  ASSERT_EQ(parsed.releases.size(), 1u);
  EXPECT_EQ(parsed.releases[0].compatible, "board-a");
  EXPECT_EQ(parsed.releases[0].rolloutBasisPoints, 1250u);
  EXPECT_EQ(parsed.releases[0].full.stateDigest, kBase);
  EXPECT_EQ(parsed.releases[0].deltas.at(kBase).url, "https://cdn.example/d.fw");
}

TEST(ReleaseIndexTest, RolloutDefaultsToTheWholeFleet) {
  ReleaseIndex parsed;
  std::string error;
  ASSERT_TRUE(ParseReleaseIndex(Index(R"({"version": 2, )" + Full() + "}"), parsed, error)) << error;
  // Points are below 10000, so a share of 10000 is above every one of them.
  EXPECT_EQ(parsed.releases[0].rolloutBasisPoints, 10000u);
}

struct BadIndex {
  friend void PrintTo(const BadIndex& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string text;
};

class ReleaseIndexErrorTest : public ::testing::TestWithParam<BadIndex> {};

TEST_P(ReleaseIndexErrorTest, IsRefusedAndLeavesTheIndex) {
  ReleaseIndex index;
  // 77 appears in none of the texts, so finding it afterwards shows that a failed parse did not
  // write its sequence into the caller's index.
  index.sequence = 77;
  std::string error;
  EXPECT_FALSE(ParseReleaseIndex(GetParam().text, index, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(index.sequence, 77u);
}

// From OtherFormat on, each text breaks a single rule, so that no other check can hide a missing
// one. Types are not converted: an expiry of "2" in quotes is refused. A digest must be 64
// characters of lowercase hex, and a delta's key is held to that too, even when the package under
// it is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseIndexErrorTest,
    ::testing::Values(
        BadIndex{"NotJson", "{"}, BadIndex{"Array", "[]"},
        BadIndex{"OtherFormat", R"({"format": 2, "sequence": 1, "issued": 1, "expires": 2, "releases": []})"},
        BadIndex{"NoSequence", R"({"format": 1, "issued": 1, "expires": 2, "releases": []})"},
        BadIndex{"NegativeSequence", R"({"format": 1, "sequence": -1, "issued": 1, "expires": 2, "releases": []})"},
        BadIndex{"TextExpiry", R"({"format": 1, "sequence": 1, "issued": 1, "expires": "2", "releases": []})"},
        BadIndex{"ReleasesNotArray", R"({"format": 1, "sequence": 1, "issued": 1, "expires": 2, "releases": {}})"},
        BadIndex{"NoVersion", Index("{" + Full() + "}")}, BadIndex{"NoFull", Index(R"({"version": 1})")},
        BadIndex{"ZeroSize", Index(R"({"version": 1, "full": {"url": "r", "size": 0, "sha256": ")" + kSha + R"("}})")},
        BadIndex{"ShortSha", Index(R"({"version": 1, "full": {"url": "r", "size": 1, "sha256": "ab"}})")},
        BadIndex{"UppercaseSha", Index(R"({"version": 1, "full": {"url": "r", "size": 1, "sha256": ")" +
                                       std::string(64, 'A') + R"("}})")},
        BadIndex{"RolloutAbove100", Index(R"({"version": 1, "rollout": 100.5, )" + Full() + "}")},
        BadIndex{"DeltaKeyNotDigest",
                 Index(R"({"version": 1, )" + Full() + R"(, "deltas": {"x": {"url": "d", "size": 1, "sha256": ")" +
                       kSha + R"("}}})")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::fetch
