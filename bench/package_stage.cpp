// fwpilot's work on the package, without the device around it: parse and
// verify the package, then extract inner files 2, 3 and 4 into a folder
// under the names the driver gives them. Linked like fwpilot (the package
// reader and the standard library only), so that its peak memory is the
// driver's share of an upgrade.
//
//   fw_bench_package_stage PKG OUTDIR
#include <cstdio>
#include <string>

#include "package/upgrade_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: fw_bench_package_stage PKG OUTDIR\n");
    return 2;
  }
  const std::string outDir = argv[2];
  norv::upgradeFile::UpgradeFile package;
  if (!package.ParseFile(argv[1])) {
    (void)std::fprintf(stderr, "fw_bench_package_stage: %s\n", package.ErrorMessage().c_str());
    return 1;
  }
  const struct {
    uint32_t index;
    const char* name;
  } extracts[] = {{2, "treemend"}, {3, "libsqlite3.so.0.8.6"}, {4, "filesystem.db"}};
  for (const auto& extract : extracts) {
    if (!package.ExtractFile(extract.index, outDir + "/" + extract.name)) {
      (void)std::fprintf(stderr, "fw_bench_package_stage: %s\n", package.ErrorMessage().c_str());
      return 1;
    }
  }
  return 0;
}
