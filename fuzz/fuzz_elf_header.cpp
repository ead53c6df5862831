// The ELF header reader of fwpack build on arbitrary bytes.
//
// Input: the bytes of a file's start, given in an allocation of exactly
// their size, so that a read past them is caught. ParseElfHeader must accept
// exactly a buffer of at least 20 bytes with the ELF magic, a known class and
// a known byte order, and then give the type and machine fields as decoded
// here in that byte order; the architecture always has a name.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/build/elf_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  norv::tools::ElfTarget target;
  target.machine = 0x1234;  // left as it was on failure
  const bool parsed = norv::tools::ParseElfHeader(bytes.data(), bytes.size(), target);
  const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
  const bool expected = size >= 20 && std::memcmp(data, magic, sizeof magic) == 0 && (data[4] == 1 || data[4] == 2) &&
                        (data[5] == 1 || data[5] == 2);
  FUZZ_CHECK(parsed == expected);
  if (!parsed) {
    FUZZ_CHECK(target.machine == 0x1234);
    return 0;
  }
  const bool little = data[5] == 1;
  const auto field = [&](size_t at) {
    return static_cast<uint16_t>(little ? data[at] | (data[at + 1] << 8) : (data[at] << 8) | data[at + 1]);
  };
  FUZZ_CHECK(target.is64 == (data[4] == 2));
  FUZZ_CHECK(target.littleEndian == little);
  FUZZ_CHECK(target.type == field(16));
  FUZZ_CHECK(target.machine == field(18));
  FUZZ_CHECK(!norv::tools::ArchitectureName(target).empty());
  return 0;
}
