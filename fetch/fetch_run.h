#pragma once

#include <string>
#include <vector>

// fwfetch: polls the fleet's release index, chooses, downloads, verifies
// and hands the package over to fwpilot (docs/fleet.md). Takes the
// arguments after the program name and returns the exit status: 0 when the
// poll went through (whether or not it found something), 1 when it failed,
// 2 for a wrong call.
namespace norv::fetch {

int FwfetchMain(const std::vector<std::string>& args);

}  // namespace norv::fetch
