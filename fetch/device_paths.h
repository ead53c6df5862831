#pragma once

// Where the fetcher finds what the device knows and keeps what it learned.
namespace norv::fetch {

// The device's own files, as the build names them for fwpilot too.
inline constexpr char kKeyFolder[] = FWUP_KEY_FOLDER;
inline constexpr char kCompatibleFile[] = FWUP_COMPATIBLE_FILE;
inline constexpr char kInterruptedMarker[] = "/etc/upgrade_started";
inline constexpr char kVersionRecord[] = FWUP_VERSION_FILE;
inline constexpr char kInstalledFile[] = FWUP_INSTALLED_FILE;
inline constexpr char kLastRunFile[] = FWUP_LAST_RUN_FILE;
inline constexpr char kFetchStateFile[] = "/var/lib/fwpilot/fetch-state";
inline constexpr char kScheduleFile[] = "/var/lib/fwpilot/fetch-schedule";
inline constexpr char kStateDir[] = "/var/lib/fwpilot";
inline constexpr char kLockFile[] = "/var/lib/fwpilot/fetch.lock";
inline constexpr char kReportSentFile[] = "/var/lib/fwpilot/report-sent";
inline constexpr char kFeederSource[] = "/usr/lib/fwpilot/";
inline constexpr char kRamdisk[] = "/tmp/ramdisk";
inline constexpr char kTmp[] = "/tmp";
inline constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

}  // namespace norv::fetch
