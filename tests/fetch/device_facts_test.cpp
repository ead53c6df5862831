#include "fetch/device_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/installed_record.h"

namespace norv::fetch {
namespace {

const std::string kDigest(64, 'e');

// fwfetch learns the device's state from the installed.json fwpilot
// writes: the two must agree on where the digest stands, or a device
// never gets a delta and fetches the release it is at again and again.
TEST(InstalledStateDigestTest, ReadsTheStateOfTheDocumentFwpilotWrites) {
  const struct {
    const char* name;
    std::string validatorResult;
    std::string digest;  // what fwfetch must read
  } cases[] = {
      {"state given", R"({"produced_state":")" + kDigest + R"("})", kDigest},
      {"no state", R"({"status":"done"})", ""},
      {"no validator result", "", ""},
  };
  for (const auto& c : cases) {
    upgrader::RunRecord record;
    record.validatorResult = c.validatorResult;
    EXPECT_EQ(InstalledStateDigest(upgrader::InstalledDocument(record, std::string(64, 'a'), 1800000000)), c.digest)
        << c.name;
  }
}

TEST(InstalledStateDigestTest, AnythingButA64DigitDigestIsNoState) {
  const char* const cases[] = {
      "",
      "not json",
      "[]",
      R"({"state":null})",
      R"({"state":42})",
      R"({"state":"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"})",
      R"({"state":"eeee"})",
      R"({"state_digest":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"})",
  };
  for (const char* text : cases) {
    EXPECT_EQ(InstalledStateDigest(text), "") << text;
  }
}

}  // namespace
}  // namespace norv::fetch
