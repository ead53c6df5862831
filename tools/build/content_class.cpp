/*
 * Picks the compression filters from the ELF header alone; bytes that ParseElfHeader rejects count
 * as plain, not as an error.
 */
#include "tools/build/content_class.h"

#include <elf.h>

#include "tools/build/elf_check.h"

namespace norv::tools {

XzContent ClassifyContent(const uint8_t* head, size_t count) {
  ElfTarget target;
  if (ParseElfHeader(head, count, target) && !target.is64 && target.littleEndian && target.machine == EM_ARM) {
    return XzContent::kArmCode;
  }
  return XzContent::kPlain;
}

}  // namespace norv::tools
