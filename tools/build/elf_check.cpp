#include "tools/build/elf_check.h"

#include <elf.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "common/unique_fd.h"

namespace norv::tools {
namespace {

uint16_t Read16(const uint8_t* p, bool littleEndian) {
  return littleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

bool ParseElfHeader(const uint8_t* data, size_t size, ElfTarget& target) {
  // e_ident, then e_type and e_machine: the same offsets in both classes.
  constexpr size_t kMachineEnd = EI_NIDENT + 4;
  if (size < kMachineEnd || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  const uint8_t elfClass = data[EI_CLASS];
  const uint8_t encoding = data[EI_DATA];
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB)) {
    return false;
  }
  ElfTarget parsed;
  parsed.is64 = elfClass == ELFCLASS64;
  parsed.littleEndian = encoding == ELFDATA2LSB;
  parsed.type = Read16(data + EI_NIDENT, parsed.littleEndian);
  parsed.machine = Read16(data + EI_NIDENT + 2, parsed.littleEndian);
  target = parsed;
  return true;
}

std::string ArchitectureName(const ElfTarget& target) {
  switch (target.machine) {
    case EM_ARM:
      return "arm";
    case EM_AARCH64:
      return "aarch64";
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "x86";
    case EM_RISCV:
      return target.is64 ? "riscv64" : "riscv32";
    case EM_MIPS:
      return "mips";
    case EM_PPC:
      return "ppc";
    case EM_PPC64:
      return "ppc64";
    default:
      return "machine-" + std::to_string(target.machine);
  }
}

bool CheckDeviceBinary(const std::string& path, const std::string& allowedArch, std::string& problem) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  uint8_t header[EI_NIDENT + 4] = {};
  const ssize_t got = fd.Valid() ? io::ReadFull(fd.Get(), header, sizeof header) : -1;
  if (got < 0) {
    problem = std::string("cannot read its ELF header: ") + std::strerror(errno);
    return false;
  }
  ElfTarget target;
  if (!ParseElfHeader(header, static_cast<size_t>(got), target)) {
    problem = "not an ELF file";
    return false;
  }
  const std::string arch = ArchitectureName(target);
  if (!allowedArch.empty() && arch == allowedArch) {
    return true;
  }
  if (target.machine != EM_ARM || target.is64 || !target.littleEndian) {
    problem = arch + " (" + (target.is64 ? "ELF64" : "ELF32") + ", " + (target.littleEndian ? "little" : "big") +
              "-endian), not 32-bit little-endian ARM";
    return false;
  }
  if (target.type != ET_EXEC && target.type != ET_DYN) {
    problem = "an ELF file of type " + std::to_string(target.type) + ", neither an executable nor a shared library";
    return false;
  }
  return true;
}

}  // namespace norv::tools
