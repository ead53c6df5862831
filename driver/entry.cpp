/*
 * Takes a run from its arguments to its exit status. The information and status forms return
 * before anything is logged as an upgrade. Otherwise the feeder path is checked, the device is
 * prepared and the upgrade stages take over; a bad argument or a stop signal during preparation
 * leads to the closing steps instead. From the moment the feeder path is accepted, a RunRecord
 * goes along with the run.
 */
#include "driver/entry.h"

#include <syslog.h>

#include "common/version.h"
#include "device/system_device.h"
#include "driver/feeder_argument.h"
#include "driver/feeder_commands.h"
#include "driver/finish.h"
#include "driver/interruption.h"
#include "driver/process_setup.h"
#include "driver/progress_file.h"
#include "driver/purge_command.h"
#include "driver/run_record.h"
#include "driver/shell_quote.h"
#include "driver/stages.h"
#include "driver/status_command.h"

namespace norv::upgrader {
namespace {

// The version the run's log lines name; --version shows the product's.
constexpr char kVersion[] = "V0.0.1";

// A marker that cannot be made is reported and the run goes on without it.
void CreateMarker(Device& platform, const std::string& path) {
  std::string reason;
  if (!platform.CreateMarker(path, reason)) {
    platform.Log(LOG_ERR, "Unable to create marker " + path + ": " + reason + "\n");
  }
}

// "--help" and "--version" print and end the program before anything else.
bool PrintInformation(Device& platform, const std::string& program, const std::string& argument) {
  if (argument == "--help") {
    platform.Print("Usage: " + program + " /tmp/FEEDER");
    platform.Print("Upgrades the root file system from the package uploaded to /tmp/ramdisk/ or /tmp/,");
    platform.Print("with the watchdog feeder /tmp/FEEDER running meanwhile.");
    platform.Print("       " + program + " --help | --version");
    return true;
  }
  if (argument == "--version") {
    platform.Print(std::string("fwpilot ") + kProductVersion);
    return true;
  }
  return false;
}

}  // namespace

// The markers, the pause and the sync happen even when a stop signal has come. The commands after
// them run in order until RunStep sees one, so the feeder, started last, may not have been started
// when this returns false.
bool PrepareDevice(Device& platform, const std::string& feederPath) {
  CreateMarker(platform, "/etc/upgrade_started");
  CreateMarker(platform, "/tmp/ramdisk/quib-wait-during-startup");
  platform.Sleep(1);
  platform.Sync();
  return RunStep(platform, "pkill -SIGINT service-manager") && RunStep(platform, PurgeCommand(platform.Now())) &&
         RunStep(platform, FeederStartCommand(feederPath));
}

int DriverMain(Device& platform, const std::vector<std::string>& args, TrustLoader loadTrust) {
  const std::string program = args.empty() ? std::string() : args[0];
  if (args.size() >= 2 && PrintInformation(platform, program, args[1])) {
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--status") {
    return ShowStatus(platform, args.size() >= 3 && args[2] == "--json");
  }
  platform.Log(LOG_ERR, std::string("Upg: ") + kVersion + ": Beginning upgrade\n");
  // The closing steps still run, as they start the watchdog daemon. Without a record they write no
  // run record and leave the progress file alone.
  if (args.size() < 2) {
    platform.Log(LOG_ERR, program + ": No watchdog provided\n");
    return FinishUpgrade(platform, std::string(), 0);
  }
  const std::string& feederPath = args[1];
  // Checked before the path is put into any command, since the run starts, kills and deletes what
  // it names. A refused path is replaced by an empty one, so the closing steps touch no feeder.
  if (!IsFeederPath(feederPath)) {
    platform.Log(LOG_ERR, program + ": Invalid watchdog feeder " + QuoteForShell(feederPath) + "\n");
    return FinishUpgrade(platform, std::string(), 0);
  }
  RunRecord record;
  // Taken before the preparation, so its pause and commands count as part of the run.
  record.start = platform.Now();
  EnterStage(platform, record, DriverStage::kPreparation);
  if (!PrepareDevice(platform, feederPath)) {
    // The feeder path is passed on even if the feeder never started, so its file is deleted all
    // the same.
    return FinishInterrupted(platform, feederPath, record);
  }
  return RunUpgradeStages(platform, feederPath, record, loadTrust);
}

int DriverMain(const std::vector<std::string>& args) {
  SetUpProcess();
  return DriverMain(ThisDevice(), args);
}

}  // namespace norv::upgrader
