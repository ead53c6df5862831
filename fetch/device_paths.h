#pragma once

// Where the fetcher finds what the device knows and keeps what it learned.
namespace norv::fetch {

inline constexpr char kKeyFolder[] = "/etc/fwpilot/keys";
inline constexpr char kCompatibleFile[] = "/etc/fwpilot/compatible";
inline constexpr char kInterruptedMarker[] = "/etc/upgrade_started";
inline constexpr char kVersionRecord[] = "/var/lib/fwpilot/version";
inline constexpr char kInstalledFile[] = "/var/lib/fwpilot/installed.json";
inline constexpr char kLastRunFile[] = "/var/lib/fwpilot/last-run.json";
inline constexpr char kFetchStateFile[] = "/var/lib/fwpilot/fetch-state";
inline constexpr char kScheduleFile[] = "/var/lib/fwpilot/fetch-schedule";
inline constexpr char kReportSentFile[] = "/var/lib/fwpilot/report-sent";
inline constexpr char kFeederSource[] = "/usr/lib/fwpilot/";
inline constexpr char kRamdisk[] = "/tmp/ramdisk";
inline constexpr char kTmp[] = "/tmp";
inline constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

}  // namespace norv::fetch
