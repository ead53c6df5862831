/*
 * Runs the built fwfetch in a sandboxed device and judges it by what it leaves behind. SetUp makes
 * keys, two packages and an index that is still only in memory; a test may alter that index until
 * Serve signs and publishes it. StageDevice then writes the device's files, Fetch runs one poll,
 * and the Expect helpers compare its JSON outcome, its uploads, the recorded systemd-run calls and
 * the server's logs. The fault cases go through the same steps with one thing changed beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fetch/package_download.h"
#include "fetch/release_choice.h"
#include "fetch/run_report.h"
#include "tests/fetch/fleet_server.h"
#include "tests/support/sandbox_expect.h"

// fwfetch on the device, in the sandbox, against nginx serving a release
// folder over TLS on 127.0.0.1 in this test's own network namespace. The
// hand-over is seen through the systemd-run stand-in and the upload's bytes.
namespace norv::test {
namespace {

// Serves as the content of the device-id file, as input to the rollout point and as the text that
// must not appear in a report.
const char kIdentity[] = "0123456789abcdef0123456789abcdef";
const std::string kIndexUrl = "https://127.0.0.1:" + std::to_string(kTlsPort) + "/index.json";
// Made-up state digests of the 64 digits a state must have. The delta is filed under the first,
// and both packages claim to produce the second.
const std::string kBaseDigest(64, 'b');
const std::string kNewDigest(64, 'c');

// The pattern repeats every 251 bytes, so a resumed download joined at a wrong offset gets another
// digest unless the shift is a multiple of 251. Different seeds keep the full package and the
// delta apart.
std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  }
  return bytes;
}

class FwfetchSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The namespace belongs to the process, not to one test, so it is entered once and later tests
    // in the same process stay in it.
    static bool inNamespace = false;
    if (!inNamespace) {
      ASSERT_TRUE(EnterPrivateNetwork(error)) << error;
      inNamespace = true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Names of parameterized tests contain slashes, which would turn the scratch folder into
    // nested ones. Faults/FwfetchFaultTest, for example, becomes Faults-FwfetchFaultTest.
    std::replace(name.begin(), name.end(), '/', '-');
    server_ = std::make_unique<FleetServer>(std::string(FETCH_SCRATCH_DIR) + "/" + name);
    ASSERT_TRUE(server_->MakeCredentials(error)) << error;
    full_ = Bytes(200000, 'f');
    delta_ = Bytes(30000, 'd');
    index_.format = fetch::kIndexFormat;
    index_.sequence = 5;
    // Issued a minute ago and valid for a day from then, so the index is current however long the
    // test takes.
    index_.issued = static_cast<int64_t>(std::time(nullptr)) - 60;
    index_.expires = index_.issued + 86400;
    fetch::Release release;
    release.version = 7;
    release.full = server_->AddPackage("release-7.fw", full_, kNewDigest);
    // The key is the state a device must be in for this delta to apply.
    release.deltas[kBaseDigest] = server_->AddPackage("release-7-delta.fw", delta_, kNewDigest);
    index_.releases.push_back(release);
  }

  // Changes to index_ must be made before this call, as it signs and writes the index. Call it
  // once per test: nginx's port is fixed and the server object keeps a single nginx pid.
  void Serve(const std::string& key = "index") {
    std::string error;
    ASSERT_TRUE(server_->Publish(index_, key, error)) << error;
    ASSERT_TRUE(server_->StartNginx(error)) << error;
  }

  // extraConfig is appended as whole lines, each ending in a newline. It must not repeat a key set
  // here, because the parser refuses a key given twice; that is also why the user line is left out
  // when the case brings its own.
  void StageDevice(const std::string& extraConfig, const std::string& indexUrl = kIndexUrl) {
    sandbox_.PutHostFile("/usr/sbin/fwfetch", BuiltBinary("fwfetch"));
    sandbox_.PutFile("/usr/lib/fwpilot/wdfeed", "feeder program\n", 0755);
    sandbox_.PutHostFile("/etc/fwpilot/ca.pem", server_->Path("ca.pem"), 0644);
    sandbox_.PutDirectory("/etc/fwpilot/keys", 0755);
    // The only key the device is given, so an index signed with "other" finds no match.
    sandbox_.PutHostFile("/etc/fwpilot/keys/index.pem", server_->Path("index.pub"), 0644);
    sandbox_.PutFile("/etc/fwpilot/device-id", std::string(kIdentity) + "\n");
    // Transfers run as nobody unless the case names its own user.
    const std::string user = extraConfig.find("user=") == std::string::npos ? "user=nobody\n" : "";
    // The short timeouts bound how long a case with an unresponsive server can take.
    sandbox_.PutFile("/etc/fwpilot/fetch.conf", "# test device\nindex_url=" + indexUrl +
                                                    "\nca_file=/etc/fwpilot/ca.pem\nfeeder=wdfeed\n"
                                                    "device_id_file=/etc/fwpilot/device-id\n"
                                                    "connect_timeout=5\nlow_speed_time=10\n" +
                                                    user + extraConfig);
  }

  SandboxResult Fetch(const std::vector<std::string>& args = {"--once", "--json"}, const std::string& before = "") {
    std::vector<std::string> argv = {"/usr/sbin/fwfetch"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.beforeScript = before;
    // Hashes the content of whatever uploads exist. With none, the result is the digest of empty
    // input, and with two it is that of both joined, so it only means something together with a
    // check that there is exactly one.
    options.afterScript = "cat /tmp/ramdisk/ud* /tmp/ud* 2>/dev/null | sha256sum | cut -d' ' -f1";
    return sandbox_.Run(argv, options);
  }

  // Output that is not JSON becomes an empty object. The lookups then return their defaults and
  // the comparison fails with a message instead of an exception.
  static nlohmann::json Outcome(const SandboxResult& result) {
    nlohmann::json parsed = nlohmann::json::parse(result.stdoutText, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }

  // Goes by the last part of the path, which starts with "ud" for an upload in either /tmp or the
  // ramdisk.
  static std::vector<std::string> Uploads(const SandboxResult& result) {
    std::vector<std::string> uploads;
    for (const std::string& path : result.tmpEntries) {
      const std::string leaf = path.substr(path.rfind('/') + 1);
      if (leaf.compare(0, 2, "ud") == 0) {
        uploads.push_back(path);
      }
    }
    return uploads;
  }

  // The first test fixes the start of the command and the second its tail, so the generated rest
  // of the unit name and any options between them stay open.
  static bool DriverStarted(const SandboxResult& result) {
    return std::any_of(result.standinCalls.begin(), result.standinCalls.end(), [](const std::string& call) {
      // The unit's end may stop fwpilot alone: the watchdog daemon it
      // started lives on.
      return call.find("systemd-run --unit=fwpilot-upgrade-") == 0 &&
             call.find(" --property=KillMode=process --collect /usr/sbin/fwpilot /tmp/wdfeed") != std::string::npos;
    });
  }

  // Checks the whole hand-over: outcome, one upload in the ramdisk with exactly these bytes, the
  // started driver and the feeder copy beside it.
  void ExpectHandedOver(const SandboxResult& result, const std::string& bytes, const std::string& kind) {
    EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << result.stderrText;
    EXPECT_EQ(Outcome(result).value("action", ""), "fetched") << result.stdoutText;
    EXPECT_EQ(Outcome(result).value("kind", ""), kind);
    // Has to be fatal, since the next line reads the first element.
    ASSERT_EQ(Uploads(result).size(), 1u) << result.stdoutText;
    EXPECT_EQ(Uploads(result)[0].rfind("/tmp/ramdisk/ud", 0), 0u) << Uploads(result)[0];
    // sha256sum and cut print the digest followed by a newline.
    EXPECT_EQ(result.afterOutput, Sha256Hex(bytes) + "\n");
    EXPECT_TRUE(DriverStarted(result));
    EXPECT_NE(std::find(result.tmpEntries.begin(), result.tmpEntries.end(), "/tmp/wdfeed"), result.tmpEntries.end());
  }

  static void ExpectNothingInstalled(const SandboxResult& result) {
    EXPECT_TRUE(Uploads(result).empty()) << result.stdoutText;
    EXPECT_FALSE(DriverStarted(result));
  }

  std::unique_ptr<FleetServer> server_;
  DeviceSandbox sandbox_;
  fetch::ReleaseIndex index_;
  std::string full_;
  std::string delta_;
};

TEST_F(FwfetchSystemTest, FullUpgradeFromTheIndexIsHandedToFwpilot) {
  Serve();
  StageDevice("");
  const SandboxResult result = Fetch();
  ExpectHandedOver(result, full_, "full");
  const DeviceChange* state = result.FindChange("/var/lib/fwpilot/fetch-state");
  // Must stop the test here if the file was not written, before its copy is read.
  ASSERT_NE(state, nullptr);
  // The accepted sequence is kept on the device, which is what a later poll measures an index
  // against; the replay case below plants such a file.
  EXPECT_EQ(ReadWhole(result.ChangedCopy("/var/lib/fwpilot/fetch-state")),
            "sequence 5\nissued " + std::to_string(index_.issued) + "\n");
}

TEST_F(FwfetchSystemTest, DeviceAtTheDeltasBaseGetsTheDelta) {
  Serve();
  StageDevice("");
  // Stands for a device whose last upgrade left it in exactly the state the delta starts from.
  sandbox_.PutFile("/var/lib/fwpilot/installed.json", "{\"state\": \"" + kBaseDigest + "\"}\n");
  ExpectHandedOver(Fetch(), delta_, "delta");
}

TEST_F(FwfetchSystemTest, InterruptedUpgradeFetchesTheFullPackageAgain) {
  Serve();
  StageDevice("");
  sandbox_.PutFile("/var/lib/fwpilot/installed.json", "{\"state\": \"" + kBaseDigest + "\"}\n");
  // This marker is the only difference from the test before: installed.json still names the
  // delta's base, but with an upgrade begun and not finished the full package must be chosen.
  sandbox_.PutFile("/etc/upgrade_started", "");
  ExpectHandedOver(Fetch(), full_, "full");
}

TEST_F(FwfetchSystemTest, CutDownloadResumesWithARangeRequest) {
  Serve();
  StageDevice("");
  // The partial file is named after the digest of the package it belongs to, so the planted one is
  // found only if the index names the same bytes.
  const std::string partial = "/tmp/ramdisk/" + fetch::PartialName(Sha256Hex(full_));
  sandbox_.PutFile(partial, full_.substr(0, 70000), 0600);
  const SandboxResult result = Fetch();
  ExpectHandedOver(result, full_, "full");
  // Of 200000 bytes 70000 are already there, so the server must answer 206 with the remaining
  // 130000. No 200 for the package may appear, as that would mean a start from the beginning.
  EXPECT_NE(server_->AccessLog().find("\"GET /release-7.fw HTTP/1.1\" 206 130000"), std::string::npos)
      << server_->AccessLog();
  EXPECT_EQ(server_->AccessLog().find("\"GET /release-7.fw HTTP/1.1\" 200"), std::string::npos);
}

// A live cut: the proxy in front of nginx breaks the connection that carries
// the package off in the middle of its body. fwfetch asks for the rest with
// a range request from where its file ends, in the same poll, and hands over
// the whole package.
TEST_F(FwfetchSystemTest, LiveTransferCutMidBodyIsResumed) {
  Serve();
  std::string error;
  // Comes after Serve because the proxy needs nginx to be listening. The index is far smaller than
  // 90000 bytes, so the cut falls into the package.
  ASSERT_TRUE(server_->StartCuttingProxy(90000, error)) << error;
  // The package's URL in the index is relative, so sending the index through the proxy sends the
  // package through it as well.
  StageDevice("", "https://127.0.0.1:" + std::to_string(kProxyPort) + "/index.json");
  const SandboxResult result = Fetch();
  ExpectHandedOver(result, full_, "full");
  EXPECT_EQ(ReadWhole(server_->CutsPath()), "cut after 90000 bytes\n");

  std::istringstream lines(server_->RangesLog());
  std::vector<std::vector<std::string>> requests;
  std::string uri;
  std::string status;
  std::string bytes;
  std::string range;
  // Each line has the four fields of the ranges log format, with "-" when no Range was sent.
  // Requests for the index and its signature are skipped.
  while (lines >> uri >> status >> bytes >> range) {
    if (uri == "/release-7.fw") {
      requests.push_back({status, bytes, range});
    }
  }
  ASSERT_EQ(requests.size(), 2u) << server_->RangesLog();
  EXPECT_EQ(requests[0][0], "200");
  EXPECT_EQ(requests[0][2], "-");
  EXPECT_EQ(requests[1][0], "206");
  ASSERT_EQ(requests[1][2].rfind("bytes=", 0), 0u) << requests[1][2];
  const uint64_t from = std::stoull(requests[1][2].substr(6));
  EXPECT_GT(from, 0u);
  EXPECT_LT(from, 90000u);  // what reached the file before the cut, less TLS's framing
  EXPECT_EQ(requests[1][2], "bytes=" + std::to_string(from) + "-");
  // Both halves must meet exactly: if the range starts at 80000, the second answer carries 120000
  // bytes.
  EXPECT_EQ(std::stoull(requests[1][1]), full_.size() - from);
}

// A server that ignores ranges answers the resumption with the whole body
// (200): the partial file is started over, not kept for ever.
TEST_F(FwfetchSystemTest, ServerThatIgnoresRangesGetsTheWholePackageFetchedAgain) {
  index_.releases[0].full.url = "https://127.0.0.1:8443/whole/release-7.fw";
  Serve();
  StageDevice("");
  sandbox_.PutFile("/tmp/ramdisk/" + fetch::PartialName(Sha256Hex(full_)), full_.substr(0, 70000), 0600);
  const SandboxResult result = Fetch();
  ExpectHandedOver(result, full_, "full");
  // The match begins at the Range field of the first request, which leaves open how many bytes
  // were sent for it. The very next request must have no Range and get all 200000 bytes.
  EXPECT_NE(server_->RangesLog().find(" bytes=70000-\n/whole/release-7.fw 200 200000 -\n"), std::string::npos)
      << server_->RangesLog();
}

// Whatever another user left at the feeder's name in /tmp is replaced by a
// fresh root-owned copy of the image's feeder, never written through.
TEST_F(FwfetchSystemTest, FeederNameTakenInTmpGetsAFreshCopy) {
  const struct {
    const char* name;
    const char* plant;
  } cases[] = {
      {"another user's file, longer than the feeder",
       "rm -f /tmp/wdfeed && printf 'planted by another user, longer than the feeder\\n' >/tmp/wdfeed && chown nobody "
       "/tmp/wdfeed && "
       "chmod 0777 /tmp/wdfeed"},
      {"another user's link to a device file",
       "rm -f /tmp/wdfeed && ln -s /etc/fwpilot/victim /tmp/wdfeed && chown -h nobody /tmp/wdfeed"},
  };
  Serve();
  for (const auto& c : cases) {
    StageDevice("");
    // The link in the second case points here. Its text must come out unchanged, which shows that
    // the link was replaced and not followed.
    sandbox_.PutFile("/etc/fwpilot/victim", "victim\n", 0644);
    RunOptions options;
    options.beforeScript = c.plant;
    // Prints owner, mode, hard link count and type. The expected "0 700 1 regular file" means a
    // root-owned file that only root can use and that shares its inode with no other name.
    options.afterScript = "stat -c '%u %a %h %F' /tmp/wdfeed; cat /tmp/wdfeed /etc/fwpilot/victim";
    const SandboxResult result = sandbox_.Run({"/usr/sbin/fwfetch", "--once", "--json"}, options);
    EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.stdoutText << result.stderrText;
    EXPECT_TRUE(DriverStarted(result)) << c.name;
    EXPECT_EQ(result.afterOutput, "0 700 1 regular file\nfeeder program\nvictim\n") << c.name;
  }
}

// While another poll holds the lock, a second one changes nothing, not
// even the other's schedule.
TEST_F(FwfetchSystemTest, SecondPollWhileOneRunsDoesNothing) {
  Serve();
  StageDevice("");
  // The background flock holds the lock for five seconds, and the pause of 0.3 seconds lets it
  // take the lock before fwfetch starts.
  const SandboxResult result = Fetch(
      {"--once", "--json"}, "mkdir -p /var/lib/fwpilot && (flock /var/lib/fwpilot/fetch.lock sleep 5 &) && sleep 0.3");
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_EQ(Outcome(result).value("reason", ""), "another fwfetch is polling") << result.stdoutText;
  ExpectNothingInstalled(result);
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot/fetch-schedule"), nullptr);
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot/fetch-state"), nullptr);
  // An empty log shows that the lock is tried before any request is made. The probe of WaitForPort
  // leaves no line, as it sends no request.
  EXPECT_EQ(server_->AccessLog(), "");
}

TEST_F(FwfetchSystemTest, CheckSaysWhatItWouldFetchAndChangesNothing) {
  Serve();
  StageDevice("");
  const SandboxResult result = Fetch({"--check", "--json"});
  EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(Outcome(result).value("action", ""), "would-fetch") << result.stdoutText;
  EXPECT_EQ(Outcome(result).value("release", 0), 7);
  ExpectNothingInstalled(result);
  // The sequence must not be recorded either, so that a check has no effect on what later polls
  // accept.
  EXPECT_EQ(result.FindChange("/var/lib/fwpilot/fetch-state"), nullptr);
}

// The rollout share: the device takes part exactly when its point lies
// below the share.
TEST_F(FwfetchSystemTest, RolloutShareIncludesAndExcludesTheDevice) {
  // The point depends on the device's identity and the release's version, so the test computes it
  // instead of assuming one. With a point of 2500, a share of 2500 leaves the device out and 2501
  // takes it in.
  const uint32_t point = fetch::RolloutPoint(kIdentity, 7);
  for (const uint32_t share : {point, point + 1}) {
    index_.releases[0].rolloutBasisPoints = share;
    // Each changed index goes out under a higher sequence, here 6 and then 7.
    index_.sequence += 1;
    std::string error;
    ASSERT_TRUE(server_->Publish(index_, "index", error)) << error;
    // nginx is started in the first round only. It reads the files anew for each request, so the
    // second Publish is enough to replace the index.
    if (share == point) {
      ASSERT_TRUE(server_->StartNginx(error)) << error;
    }
    StageDevice("");
    const SandboxResult result = Fetch();
    if (share == point) {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(Outcome(result).value("action", ""), "none") << result.stdoutText;
      ExpectNothingInstalled(result);
    } else {
      ExpectHandedOver(result, full_, "full");
    }
  }
}

TEST_F(FwfetchSystemTest, ReportIsPostedAndRetriedAfterAFailure) {
  std::string error;
  ASSERT_TRUE(server_->StartReceiver(error)) << error;
  // With no release to install, the poll has only the report left to do.
  index_.releases.clear();
  Serve();
  StageDevice("report_url=https://127.0.0.1:" + std::to_string(kReportPort) + "/report\n");
  sandbox_.PutFile("/var/lib/fwpilot/last-run.json", "{\"result\": \"success\"}\n");
  // The receiver answers this report with 503. The poll still succeeds, and with no report-sent
  // record written the report remains due.
  const SandboxResult first = Fetch();
  EXPECT_EQ(first.exitStatus, 0) << first.stdoutText << first.stderrText;
  EXPECT_EQ(ReadWhole(server_->ReportsPath()), "");
  EXPECT_EQ(first.FindChange("/var/lib/fwpilot/report-sent"), nullptr);

  // Carries the files the first run changed over to the next run, as a device would keep them
  // between polls.
  sandbox_.PutChanges(first);
  const SandboxResult second = Fetch();
  EXPECT_EQ(second.exitStatus, 0);
  // Parsing the whole file as one document also shows that a single report was recorded, since a
  // second line would make it invalid.
  const nlohmann::json report = nlohmann::json::parse(ReadWhole(server_->ReportsPath()), nullptr, false);
  ASSERT_TRUE(report.is_object()) << ReadWhole(server_->ReportsPath());
  EXPECT_EQ(report.value("schema", 0), 1);
  EXPECT_EQ(report.value("device", ""), fetch::HashedIdentity(kIdentity));
  EXPECT_EQ(report["last_run"], nlohmann::json({{"result", "success"}}));
  // No installed.json was staged, so the report must say null here.
  EXPECT_TRUE(report["installed"].is_null());
  // The device goes by its hashed identity; the plain one must not leave it.
  EXPECT_EQ(ReadWhole(server_->ReportsPath()).find(kIdentity), std::string::npos);

  // Sent once: a third poll with the same records posts nothing.
  sandbox_.PutChanges(second);
  EXPECT_EQ(Fetch().exitStatus, 0);
  const std::string reports = ReadWhole(server_->ReportsPath());
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1);
}

// Each case breaks one thing a fetcher must check; nothing may be installed.
struct FaultCase {
  // Lets gtest show the case's name, as the struct holds a std::function and would otherwise print
  // as raw bytes.
  friend void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }
  const char* name;
  // Receives by reference everything the test uses afterwards and changes what its fault needs:
  // the index and signing key, whether nginx runs, extra config lines, the index URL and a script
  // run before fwfetch.
  std::function<void(FwfetchSystemTest&, fetch::ReleaseIndex&, std::string& key, bool& serve, std::string& config,
                     std::string& url, std::string& before, FleetServer& server)>
      arrange;
  const char* reason;  // part of the outcome's reason
};

class FwfetchFaultTest : public FwfetchSystemTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FwfetchFaultTest, RefusesAndInstallsNothing) {
  std::string key = "index";
  bool serve = true;
  std::string config;
  std::string url = kIndexUrl;
  std::string before;
  // Must come before Publish, so that the altered index is signed as it stands. Faults in its
  // content then reach the fetcher behind a good signature and cannot be mistaken for a bad one.
  GetParam().arrange(*this, index_, key, serve, config, url, before, *server_);
  std::string error;
  ASSERT_TRUE(server_->Publish(index_, key, error)) << error;
  if (serve) {
    ASSERT_TRUE(server_->StartNginx(error)) << error;
  }
  StageDevice(config, url);
  const SandboxResult result = Fetch({"--once", "--json"}, before);
  EXPECT_EQ(result.exitStatus, 1) << result.stdoutText;
  EXPECT_EQ(Outcome(result).value("action", ""), "failed");
  // Only a part of the reason is compared, which leaves out wording that comes from libraries or
  // varies with the URL.
  EXPECT_NE(Outcome(result).value("reason", "").find(GetParam().reason), std::string::npos) << result.stdoutText;
  ExpectNothingInstalled(result);
  const DeviceChange* schedule = result.FindChange("/var/lib/fwpilot/fetch-schedule");
  ASSERT_NE(schedule, nullptr);
  // A failed poll must still be counted in the schedule. Only the first line is compared, so the
  // rest of the file may vary.
  EXPECT_EQ(ReadWhole(result.ChangedCopy("/var/lib/fwpilot/fetch-schedule")).rfind("failures 1\n", 0), 0u);
}

using Index = fetch::ReleaseIndex;
// Every case keeps to one fault, so that the expected reason can come only from the check it is
// meant for. Parameters a case has no use for are left unnamed.
const FaultCase kFaults[] = {
    {"ServerGone", [](auto&, Index&, std::string&, bool& serve, auto&, auto&, auto&, auto&) { serve = false; },
     "Couldn't connect to server"},
    {"PackageMissing",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) { index.releases[0].full.url = "absent.fw"; },
     "404"},
    {"ServerError",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) {
       index.releases[0].full.url = "https://127.0.0.1:8443/broken/release-7.fw";
     },
     "500"},
    {"PackageBytesDiffer",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) {
       // The size still matches, so the download runs to its end and only the digest comparison
       // can refuse it.
       index.releases[0].full.sha256 = Sha256Hex("something else");
     },
     "differ from the index"},
    {"IndexSignedByAnotherKey",
     [](auto&, Index&, std::string& key, auto&, auto&, auto&, auto&, auto&) { key = "other"; }, "no trusted key"},
    {"IndexExpired",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) { index.expires = index.issued - 1; },
     "expired"},
    {"OlderIndexReplayed",
     [](FwfetchSystemTest& test, Index&, auto&, auto&, auto&, auto&, std::string& before, auto&) {
       (void)test;
       // The device has already accepted sequence 6 and the index carries 5. The stored issue time
       // lies far before the index's own, so the sequence alone decides.
       before = "mkdir -p /var/lib/fwpilot && printf 'sequence 6\\nissued 1\\n' >/var/lib/fwpilot/fetch-state";
     },
     "replay"},
    {"PlainHttpUrl",
     [](auto&, Index&, auto&, auto&, auto&, std::string& url, auto&, auto&) {
       url = "http://127.0.0.1:" + std::to_string(kPlainPort) + "/index.json";
     },
     "must be https URLs"},
    {"PackageUrlPlainHttp",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) {
       index.releases[0].full.url = "http://127.0.0.1:" + std::to_string(kPlainPort) + "/release-7.fw";
     },
     "an URL that is not https"},
    {"PackageRedirectedToPlainHttp",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) {
       // The URL in the index is https and passes the check on the index. The refusal has to come
       // during the transfer, when the server answers with a redirect to http.
       index.releases[0].full.url = "https://127.0.0.1:8443/moved/release-7.fw";
     },
     "not supported"},
    {"ServerSendsMoreThanTheIndexSays",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) { index.releases[0].full.size -= 1; },
     "sends more"},
    {"ServerSendsMoreWithoutAnnouncingALength",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) {
       // No length is announced here, so the excess can be noticed only while the body arrives:
       // 200000 bytes come where the index allows 199999.
       index.releases[0].full.url = "https://127.0.0.1:8443/unsized/release-7.fw";
       index.releases[0].full.size -= 1;
     },
     "sends more"},
    {"ServerSendsLessThanTheIndexSays",
     [](auto&, Index& index, auto&, auto&, auto&, auto&, auto&, auto&) { index.releases[0].full.size += 1; },
     "bytes, the index says"},
    {"PackageLargerThanMaxPackageSize",
     [](auto&, Index&, auto&, auto&, std::string& config, auto&, auto&, auto&) {
       // One byte below the package's 200000, which puts the case right at the limit.
       config = "max_package_size=199999\n";
     },
     "larger than max_package_size"},
    {"IndexLargerThanMaxIndexSize",
     [](auto&, Index&, auto&, auto&, std::string& config, auto&, auto&, auto&) { config = "max_index_size=100\n"; },
     "sends more than the index's 100 bytes"},
    {"RamdiskTooSmall",
     [](auto&, Index&, auto&, auto&, std::string& config, auto&, std::string& before, auto&) {
       // Names the folder outright so that no other one can be chosen. The tmpfs mounted over it
       // holds 64 KiB, too little for a package of 200000 bytes.
       config = "download_dir=/tmp/ramdisk\n";
       before = "mount -t tmpfs -o size=64k fetch-small /tmp/ramdisk";
     },
     "not enough room in /tmp/ramdisk"},
    {"TransferUserMissing",
     [](auto&, Index&, auto&, auto&, std::string& config, auto&, auto&, auto&) {
       // Since this holds "user=", StageDevice adds no line of its own. Two user lines would fail
       // as a repeated key before the missing user was ever looked up.
       config = "user=no-such-fetch-user\n";
     },
     "transfer user 'no-such-fetch-user'"},
    {"NoKeyOnTheDevice",
     [](auto&, Index&, auto&, auto&, std::string& config, auto&, std::string& before, auto&) {
       (void)config;
       // Removes the one key StageDevice installed, so the folder exists but is empty.
       before = "rm -f /etc/fwpilot/keys/index.pem";
     },
     "no usable key"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Faults, FwfetchFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::test
