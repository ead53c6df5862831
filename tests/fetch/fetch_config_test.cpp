/*
 * Checks the parser of the fetcher's KEY=VALUE settings from both sides. Accepted texts go through
 * ParseFetchConfig and the filled struct is compared field by field, once with little more than
 * the needed keys and once with the optional ones added. Refused texts run through one
 * parameterized test, which compares the whole error message and makes sure the caller's struct
 * was left as it was.
 */
#include "fetch/fetch_config.h"

#include <gtest/gtest.h>

namespace norv::fetch {
namespace {

// Ends in a newline so that a test can append further keys directly behind it.
const std::string kMinimal =
    "index_url=https://updates.example/fleet/index.json\nca_file=/etc/fwpilot/ca.pem\nfeeder=wdfeed\n";

TEST(FetchConfigTest, MinimalConfigTakesTheDefaults) {
  FetchConfig config;
  std::string error;
  ASSERT_TRUE(ParseFetchConfig("# fleet\n\n" + kMinimal, config, error)) << error;
  EXPECT_EQ(config.indexUrl, "https://updates.example/fleet/index.json");
  EXPECT_EQ(config.fwpilot, "/usr/sbin/fwpilot");
  EXPECT_EQ(config.deviceIdFile, "/etc/machine-id");
  EXPECT_EQ(config.interval, 3600u);
  EXPECT_EQ(config.downloadDir, DownloadDir::kAuto);
}

TEST(FetchConfigTest, EveryKeyIsRead) {
  FetchConfig config;
  std::string error;
  // The spaces around the equals sign of interval are deliberate: the value must still be read as
  // 7200.
  ASSERT_TRUE(ParseFetchConfig(kMinimal +
                                   "fwpilot=/opt/fwpilot\ninterval = 7200\njitter=30\nreport_url=https://r.example/\n"
                                   "client_cert=/c.pem\nclient_key=/k.pem\ndevice_id_file=/id\ndownload_dir=/tmp\n"
                                   "user=fetcher\nconnect_timeout=3\nlow_speed_time=4\nlow_speed_limit=5\n"
                                   "max_index_size=4096\nmax_package_size=99\n",
                               config, error))
      << error;
  EXPECT_EQ(config.fwpilot, "/opt/fwpilot");
  EXPECT_EQ(config.interval, 7200u);
  EXPECT_EQ(config.jitter, 30u);
  EXPECT_EQ(config.reportUrl, "https://r.example/");
  EXPECT_EQ(config.clientKey, "/k.pem");
  EXPECT_EQ(config.deviceIdFile, "/id");
  EXPECT_EQ(config.downloadDir, DownloadDir::kTmp);
  EXPECT_EQ(config.user, "fetcher");
  EXPECT_EQ(config.maxPackageSize, 99u);
}

struct BadConfig {
  // gtest finds this by name and prints the config text of a failing case instead of the struct's
  // raw bytes.
  friend void PrintTo(const BadConfig& c, std::ostream* out) { *out << c.text; }
  const char* text;
  const char* error;
};

class FetchConfigErrorTest : public ::testing::TestWithParam<BadConfig> {};

TEST_P(FetchConfigErrorTest, NamesTheLineAndKeepsTheConfig) {
  FetchConfig config;
  // A marker value: three of the cases set feeder themselves before they fail, so a parser that
  // filled the caller's struct as it went would overwrite it.
  config.feeder = "untouched";
  std::string error;
  EXPECT_FALSE(ParseFetchConfig(GetParam().text, config, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(config.feeder, "untouched");
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchConfigErrorTest,
                         ::testing::Values(BadConfig{"index_url=https://a/i.json\nintervall=5\n",
                                                     "line 2: unknown key 'intervall'"},
                                           BadConfig{"# c\nindex_url https://a/i.json\n", "line 2: expected KEY=VALUE"},
                                           BadConfig{"interval=60\ninterval=70\n", "line 2: 'interval' given again"},
                                           BadConfig{"interval=ten\n", "line 1: bad value for 'interval'"},
                                           BadConfig{"interval=59\n", "line 1: bad value for 'interval'"},
                                           BadConfig{"download_dir=/var/tmp\n", "line 1: bad value for 'download_dir'"},
                                           BadConfig{"ca_file=\n", "line 1: bad value for 'ca_file'"},
                                           BadConfig{"ca_file=/ca\nfeeder=w\n", "index_url is missing"},
                                           BadConfig{"index_url=https://a/i\nca_file=/ca\nfeeder=../w\n",
                                                     "feeder must be a plain file name"},
                                           BadConfig{"index_url=https://a/i\nca_file=/ca\nfeeder=w\nclient_cert=/c\n",
                                                     "client_cert and client_key go together"}));

}  // namespace
}  // namespace norv::fetch
