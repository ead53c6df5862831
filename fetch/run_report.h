#pragma once

#include <string>

#include "fetch/fetch_config.h"
#include "fetch/https_client.h"

// The report a device sends after fwpilot ran: last-run.json and
// installed.json as they are, a schema version, and a hash of the device's
// identity (never the identity). Sent once per new record; while the server
// is away the record stays and is sent on a later poll.
namespace norv::fetch {

inline constexpr int kReportSchema = 1;

// The report's body for the records' texts ("" for an absent file; a file
// that does not parse is reported as null).
[[nodiscard]] std::string ReportBody(const std::string& identity, const std::string& lastRun,
                                     const std::string& installed);

// The identity's hash as the report carries it.
[[nodiscard]] std::string HashedIdentity(const std::string& identity);

// Posts the report when there is a record not sent yet. sent says whether a
// report went out; false with error when the post failed (kept for later).
[[nodiscard]] bool SendPendingReport(const FetchConfig& config, const TlsMaterial& tls, const std::string& identity,
                                     bool& sent, std::string& error);

}  // namespace norv::fetch
