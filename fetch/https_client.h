#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fetch/fetch_config.h"

// Transfers over HTTPS with libcurl, and nothing else: no other protocol,
// not even after a redirect, the server checked against the configured CA
// bundle only, no proxy.
namespace norv::fetch {

// The PEM texts a transfer uses, read while the fetcher is still root so
// that the unprivileged transfer needs no file of its own.
struct TlsMaterial {
  std::string ca;
  std::string clientCert;
  std::string clientKey;
};

[[nodiscard]] bool LoadTlsMaterial(const FetchConfig& config, TlsMaterial& tls, std::string& error);

struct Transfer {
  std::string url;
  int fd = -1;           // the body is appended here
  uint64_t offset = 0;   // bytes the fd already holds: asked for with a range request
  uint64_t limit = 0;    // the body may not bring the fd past this many bytes
  std::string postBody;  // not empty: POST it as application/json, keep no body
};

enum class TransferResult { kDone, kCut, kTooLarge, kFailed };

// One request. kCut for a transfer that broke off and may be resumed, with
// error saying why; kTooLarge when the server announced or sent more than
// limit allows (the transfer is cut off there).
[[nodiscard]] TransferResult RunTransfer(const FetchConfig& config, const TlsMaterial& tls, const Transfer& transfer,
                                         std::string& error);

// Runs work in a child process that, when this one is root, first becomes
// config.user (groups dropped, no new privileges): the network code never
// runs as root. False with the child's error when work failed or the child
// could not drop its rights.
[[nodiscard]] bool RunUnprivileged(const std::string& user, const std::function<bool(std::string& error)>& work,
                                   std::string& error);

// Whether url is an https URL (the only kind the fetcher follows).
[[nodiscard]] bool IsHttpsUrl(const std::string& url);

// url of a package named in the index: a plain file name lies beside the
// index; anything else must be an https URL. False for any other form.
[[nodiscard]] bool ResolvePackageUrl(const std::string& indexUrl, const std::string& url, std::string& resolved);

}  // namespace norv::fetch
