#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fetch/release_index.h"

// What the fetcher's system tests serve: a test CA and server certificate,
// index signing keys, a release folder, nginx serving it over TLS on
// 127.0.0.1 and a small HTTPS receiver of reports, all inside a network
// namespace of the test process's own, so nothing leaves loopback.
namespace norv::test {

inline constexpr int kTlsPort = 8443;
inline constexpr int kPlainPort = 8080;
inline constexpr int kReportPort = 8444;
inline constexpr int kProxyPort = 8445;

// Moves this process into a new network namespace and brings its loopback
// up. False (with why) when the kernel refuses.
[[nodiscard]] bool EnterPrivateNetwork(std::string& error);

class FleetServer {
 public:
  explicit FleetServer(std::string dir);
  ~FleetServer();
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;

  // The CA, the server's certificate for 127.0.0.1 and two Ed25519 index
  // keys ("index" and "other") made with openssl.
  [[nodiscard]] bool MakeCredentials(std::string& error);
  [[nodiscard]] bool StartNginx(std::string& error);
  // A receiver that answers the first report with 503 and records the
  // bodies of the later ones, one a line, in ReportsPath().
  [[nodiscard]] bool StartReceiver(std::string& error);
  // A TCP proxy on kProxyPort in front of nginx that cuts the first
  // connection carrying more than cutAfter bytes to the client there, and
  // writes one line to CutsPath() for it.
  [[nodiscard]] bool StartCuttingProxy(uint64_t cutAfter, std::string& error);

  // Writes a package file of these bytes into the release folder and
  // returns its reference (url = name).
  [[nodiscard]] fetch::PackageRef AddPackage(const std::string& name, const std::string& bytes,
                                             const std::string& stateDigest) const;
  // Writes index.json, and index.json.sig signed with key ("index" or "other").
  [[nodiscard]] bool Publish(const fetch::ReleaseIndex& index, const std::string& key, std::string& error) const;

  [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  [[nodiscard]] std::string WwwPath(const std::string& name) const { return dir_ + "/www/" + name; }
  [[nodiscard]] std::string ReportsPath() const { return Path("reports.jsonl"); }
  [[nodiscard]] std::string CutsPath() const { return Path("cuts.log"); }
  // One line per request: URI, status, body bytes sent, the Range asked for.
  [[nodiscard]] std::string RangesLog() const;
  [[nodiscard]] std::string AccessLog() const;

 private:
  [[nodiscard]] bool Openssl(const std::vector<std::string>& args, std::string& error) const;
  [[nodiscard]] bool WaitForPort(int port) const;

  std::string dir_;
  pid_t nginx_ = -1;
  pid_t receiver_ = -1;
  pid_t proxy_ = -1;
};

[[nodiscard]] std::string Sha256Hex(const std::string& bytes);
[[nodiscard]] std::string ReadWhole(const std::string& path);
[[nodiscard]] bool WriteWhole(const std::string& path, const std::string& content);

}  // namespace norv::test
