#pragma once

#include "device/device.h"

namespace norv::upgrader {

// The driver's name for the device it runs on (device/device.h).
using DriverPlatform = Device;

}  // namespace norv::upgrader
