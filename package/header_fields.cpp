/*
 * Copies the parsed package header and inner-file headers field by field into plain structs. The
 * results own their strings and digest bytes, so they stay usable after the parsed object is gone.
 */
#include "package/header_fields.h"

#include <cstring>

namespace norv::upgradeFile {

PackageHeaderFields HeaderFields::Of(const UpgradeFileInformation& header) {
  PackageHeaderFields fields;
  fields.headerValid = header.headerValid;
  fields.halfWord = header.halfWord;
  fields.textA = header.textA;
  fields.textB = header.textB;
  fields.textC = header.textC;
  fields.wordA = header.wordA;
  fields.textD = header.textD;
  fields.textE = header.textE;
  fields.wordB = header.wordB;
  fields.fileSize = header.fileSize;
  std::memcpy(fields.md5Hash, header.md5Hash, sizeof fields.md5Hash);
  return fields;
}

InnerHeaderFields HeaderFields::Of(const InnerFile& innerFile) {
  // InnerFile and InnerFileInformation both keep these members private and name HeaderFields a
  // friend, which this access depends on.
  const InnerFileInformation& info = innerFile.information;
  InnerHeaderFields fields;
  fields.innerWordA = info.innerWordA;
  fields.innerWordB = info.innerWordB;
  fields.fileSize = info.fileSize;
  fields.innerText = info.innerText;
  std::memcpy(fields.md5Hash, info.md5Hash, sizeof fields.md5Hash);
  return fields;
}

}  // namespace norv::upgradeFile
