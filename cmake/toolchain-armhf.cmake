# Cross-build for the device: 32-bit ARMv7 with hard float (i.MX6ULL), using
# Debian's arm-linux-gnueabihf compiler and armhf libraries installed through
# multiarch (dpkg --add-architecture armhf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(FW_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FW_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FW_ARMHF_TRIPLE}-g++)

# Debian's multiarch layout: headers are shared, libraries live in
# /usr/lib/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${FW_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${FW_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${FW_ARMHF_TRIPLE}-pkg-config CACHE FILEPATH "")

set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")

# Tests and test discovery run the ARM binaries under user-mode emulation.
find_program(FW_QEMU_ARM qemu-arm-static)
if(FW_QEMU_ARM)
  # The armhf C and C++ runtimes come from multiarch packages (libc6:armhf,
  # libstdc++6:armhf), so the emulator needs no library prefix.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FW_QEMU_ARM})
endif()
