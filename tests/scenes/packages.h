#pragma once

#include <functional>
#include <string>
#include <vector>

// Packages made from sample trees with the built fwpack, and folders of
// them prepared once and reused.
namespace norv::scenes {

// What fwpack build packs: the tree, and inner files 0 and 1, which the
// device never installs.
struct PackageSources {
  std::string rootfs;
  std::string kernelImage;
  std::string deviceTree;
};

// fwpack build of sources with the built treemend and DeviceSqliteLibrary()
// (sample_trees.h) into outputPath; options are further options of fwpack
// build. False with why (fwpack's output is in outputPath + ".log").
[[nodiscard]] bool BuildPackage(const PackageSources& sources, const std::string& outputPath,
                                const std::vector<std::string>& options, std::string& why);

// fwpack pack of the given inner files. False with why.
[[nodiscard]] bool PackFiles(const std::vector<std::string>& innerFiles, const std::string& package, std::string& why);

// fwpack extract of inner file 4, the database. False with why.
[[nodiscard]] bool ExtractDatabase(const std::string& package, const std::string& database, std::string& why);

// The folder base/name, made by build once and then reused by every process
// (built under a lock; rebuilt when treemend, fwpack or the calling program
// change). "" with why when building failed.
[[nodiscard]] std::string Prepared(const std::string& base, const std::string& name,
                                   const std::function<bool(const std::string& dir, std::string& why)>& build,
                                   std::string& why);

}  // namespace norv::scenes
