#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What an ELF file is built for, read from its header alone: whether the
// validator and the SQLite library of a package can run on the device.
namespace norv::tools {

struct ElfTarget {
  bool is64 = false;
  bool littleEndian = false;
  uint16_t type = 0;     // ET_EXEC, ET_DYN, ...
  uint16_t machine = 0;  // EM_ARM, EM_X86_64, ...
};

// Parses the identification bytes and the type and machine fields of an ELF
// header. False when data is too short or is no ELF header.
[[nodiscard]] bool ParseElfHeader(const uint8_t* data, size_t size, ElfTarget& target);

// The architecture's name as --allow-arch takes it: "arm", "aarch64",
// "x86-64", "x86", "riscv64", ... or "machine-N" for others.
[[nodiscard]] std::string ArchitectureName(const ElfTarget& target);

// Checks that the file at path is a 32-bit little-endian ARM executable or
// shared library, the device's kind, or else of architecture allowedArch
// (when not empty). False with problem set ("x86-64 (ELF64), not 32-bit
// ARM", "not an ELF file", ...) otherwise.
[[nodiscard]] bool CheckDeviceBinary(const std::string& path, const std::string& allowedArch, std::string& problem);

}  // namespace norv::tools
