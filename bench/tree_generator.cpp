// Writes a deterministic root file system tree for the whole-program
// benchmarks: nested folders, files whose sizes spread log-uniformly from a
// few bytes up (with a small share of large files), contents of three kinds
// (text, program-like binary, incompressible data) and relative symbolic
// links. The same arguments always give the same tree.
//
//   fw_bench_tree --root DIR --files N [--small-min BYTES] [--small-max BYTES]
//                 [--big-share FRACTION] [--big-min BYTES] [--big-max BYTES]
//                 [--total BYTES] [--seed N] [--links-per-mille N]
//
// --total scales the small files' sizes so that the tree holds about that
// many bytes (sizes stay between 1 and --big-max). Prints one summary line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fdio.h"

namespace {

// Gives the same values for the same seed and the same order of calls, so an added, dropped or
// reordered draw changes what follows it. One instance plans the words, folders, files and links
// in turn; each ContentWriter has its own for the bytes of one file.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  // splitmix64
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
  // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53: 0 is possible, 1 is
  // not.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Both bounds must be above zero for the logarithms, hence the floor of 1 in ParseOptions. Each
  // doubling of size is equally likely: from 1 to 262144, a Unit() of 0.5 gives 512, so about half
  // the sizes fall below that.
  double LogUniform(double low, double high) { return std::exp(std::log(low) + Unit() * std::log(high / low)); }

 private:
  uint64_t state_;
};

enum class Kind { kText, kBinary, kRandom };

// A total of 0 leaves the drawn sizes as they are, and a bigShare of 0 means that no file is drawn
// from the big range.
struct Options {
  std::string root;
  uint64_t files = 0;
  double smallMin = 1;
  double smallMax = 256 * 1024;
  double bigShare = 0;
  double bigMin = 1 << 20;
  double bigMax = 40 << 20;
  uint64_t total = 0;
  uint64_t seed = 1;
  uint64_t linksPerMille = 20;
};

struct PlannedFile {
  size_t dir;
  uint64_t size;
  Kind kind;
  mode_t mode;
};

const char* Extension(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return ".conf";
    case Kind::kBinary:
      return ".so";
    case Kind::kRandom:
      return ".dat";
  }
  return "";
}

// Fills a file's content chunk by chunk; text compresses about four to one,
// binary about two to one, random not at all.
class ContentWriter {
 public:
  // Keeps a reference to words, so the list must outlive the writer. It must not be empty either,
  // since FillText indexes it without a check.
  ContentWriter(Kind kind, uint64_t seed, const std::vector<std::string>& words)
      : kind_(kind), random_(seed), words_(words) {}

  void Fill(std::vector<uint8_t>& chunk) {
    switch (kind_) {
      case Kind::kRandom:
        FillRandom(chunk, 0);
        break;
      case Kind::kText:
        FillText(chunk);
        break;
      case Kind::kBinary:
        FillBinary(chunk);
        break;
    }
  }

 private:
  void FillRandom(std::vector<uint8_t>& chunk, size_t from) {
    for (size_t i = from; i < chunk.size(); i += 8) {
      uint64_t bits = random_.Next();
      std::memcpy(chunk.data() + i, &bits, std::min<size_t>(8, chunk.size() - i));
    }
  }

  void FillText(std::vector<uint8_t>& chunk) {
    size_t at = 0;
    // The last word is cut, or its separator dropped, where the chunk ends, and the next chunk
    // starts with a new word. About one separator in ten is a newline.
    while (at < chunk.size()) {
      const std::string& word = words_[random_.Below(words_.size())];
      char separator = random_.Below(10) == 0 ? '\n' : ' ';
      for (size_t i = 0; i < word.size() && at < chunk.size(); ++i) {
        chunk[at++] = static_cast<uint8_t>(word[i]);
      }
      if (at < chunk.size()) {
        chunk[at++] = static_cast<uint8_t>(separator);
      }
    }
  }

  // Short literal runs of small values mixed with copies of earlier spans,
  // as machine code and tables look to a compressor.
  void FillBinary(std::vector<uint8_t>& chunk) {
    size_t at = 0;
    while (at < chunk.size()) {
      const size_t room = chunk.size() - at;
      if (at >= 64 && random_.Below(2) == 0) {
        // The distance is at most at, so the source never lies before the start of the chunk;
        // copies don't reach into an earlier chunk.
        size_t distance = 1 + random_.Below(std::min<size_t>(at, 4096));
        size_t length = std::min<size_t>(room, 8 + random_.Below(56));
        // The spans may overlap, and the loop then reads bytes it has just written: distance 1 and
        // length 10 repeat the last byte ten times. A memcpy would not do that.
        for (size_t i = 0; i < length; ++i, ++at) {
          chunk[at] = chunk[at - distance];
        }
      } else {
        size_t length = std::min<size_t>(room, 4 + random_.Below(28));
        for (size_t i = 0; i < length; ++i, ++at) {
          uint64_t bits = random_.Next();
          // About one byte in four can take any value and the others stay below 32. The choice and
          // the value use separate bits of the draw.
          chunk[at] = static_cast<uint8_t>((bits & 3) == 0 ? bits >> 8 : (bits >> 8) & 0x1f);
        }
      }
    }
  }

  Kind kind_;
  Random random_;
  const std::vector<std::string>& words_;
};

bool WriteFile(const std::string& path, const PlannedFile& planned, uint64_t seed,
               const std::vector<std::string>& words) {
  norv::io::UniqueFd fd = norv::io::Open(path, O_CREAT | O_EXCL | O_WRONLY, planned.mode);
  if (!fd.Valid()) {
    (void)std::fprintf(stderr, "fw_bench_tree: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  ContentWriter content(planned.kind, seed, words);
  std::vector<uint8_t> chunk;
  for (uint64_t left = planned.size; left > 0;) {
    // A file of 150000 bytes goes out as 65536, 65536 and 18928. FillText and FillBinary start
    // afresh with each chunk, so another chunk size would give other contents for the same seed.
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, uint64_t{64} * 1024)));
    content.Fill(chunk);
    if (!norv::io::WriteFull(fd.Get(), chunk.data(), chunk.size())) {
      (void)std::fprintf(stderr, "fw_bench_tree: %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    left -= chunk.size();
  }
  return true;
}

std::vector<std::string> Vocabulary(Random& random) {
  std::vector<std::string> words(512);
  for (std::string& word : words) {
    size_t length = 2 + random.Below(9);
    for (size_t i = 0; i < length; ++i) {
      word += static_cast<char>('a' + random.Below(26));
    }
  }
  return words;
}

// The whole argument must be a number: 1e6 passes, 64k does not. Negative values and NaN fail the
// last comparison. errno is cleared first because strtod leaves it alone on success.
bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && value >= 0;
}

int Usage() {
  (void)std::fprintf(stderr,
                     "usage: fw_bench_tree --root DIR --files N [--small-min BYTES] [--small-max BYTES]\n"
                     "                     [--big-share FRACTION] [--big-min BYTES] [--big-max BYTES]\n"
                     "                     [--total BYTES] [--seed N] [--links-per-mille N]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const char* text = argv[++i];
    if (name == "--root") {
      options.root = text;
      continue;
    }
    double value = 0;
    if (!ParseNumber(text, value)) {
      return false;
    }
    if (name == "--files") {
      options.files = static_cast<uint64_t>(value);
    } else if (name == "--small-min") {
      options.smallMin = std::max(1.0, value);
    } else if (name == "--small-max") {
      options.smallMax = std::max(1.0, value);
    } else if (name == "--big-share") {
      options.bigShare = value;
    } else if (name == "--big-min") {
      options.bigMin = std::max(1.0, value);
    } else if (name == "--big-max") {
      // ScaleToTotal uses this as the upper bound of a clamp whose lower bound is 1, so it must
      // not be smaller.
      options.bigMax = std::max(1.0, value);
    } else if (name == "--total") {
      options.total = static_cast<uint64_t>(value);
    } else if (name == "--seed") {
      options.seed = static_cast<uint64_t>(value);
    } else if (name == "--links-per-mille") {
      options.linksPerMille = static_cast<uint64_t>(value);
    } else {
      return false;
    }
  }
  return !options.root.empty() && options.files > 0;
}

// Folders: about 25 files each, each under an earlier one, at most six deep.
std::vector<std::string> PlanFolders(const Options& options, Random& random) {
  // A parent always comes before its children in this list, which lets main create the folders in
  // order.
  std::vector<std::string> dirs{options.root};
  std::vector<int> depth{0};
  const uint64_t dirCount = std::max<uint64_t>(1, options.files / 25);
  for (uint64_t i = 1; i < dirCount; ++i) {
    size_t parent = 0;
    // Draws again while the chosen parent is already at depth 6. This ends because the root, at
    // depth 0, always qualifies.
    do {
      parent = static_cast<size_t>(random.Below(dirs.size()));
    } while (depth[parent] >= 6);
    dirs.push_back(dirs[parent] + "/d" + std::to_string(i));
    depth.push_back(depth[parent] + 1);
  }
  return dirs;
}

// The small files take up what the large ones leave of the total; when the
// large ones alone exceed it, everything shrinks alike.
void ScaleToTotal(const Options& options, const std::vector<bool>& big, uint64_t smallTotal, uint64_t bigTotal,
                  std::vector<PlannedFile>& files) {
  if (options.total == 0 || smallTotal + bigTotal == 0) {
    return;
  }
  // For a total of 100 with 40 bytes in large files and 30 in small ones, the factor is (100 - 40)
  // / 30 = 2, for small files only. With 150 and 50 it is 100 / 200 = 0.5 for every file. Without
  // small files, the large ones are scaled.
  const bool smallOnly = bigTotal < options.total && smallTotal > 0;
  const double factor = smallOnly ? static_cast<double>(options.total - bigTotal) / static_cast<double>(smallTotal)
                                  : static_cast<double>(options.total) / static_cast<double>(smallTotal + bigTotal);
  for (size_t i = 0; i < files.size(); ++i) {
    if (smallOnly && big[i]) {
      continue;
    }
    double scaled = std::round(static_cast<double>(files[i].size) * factor);
    files[i].size = static_cast<uint64_t>(std::clamp(scaled, 1.0, options.bigMax));
  }
}

// Each file's folder (an index into the folders), size, kind and mode.
std::vector<PlannedFile> PlanFiles(const Options& options, size_t dirCount, Random& random) {
  std::vector<PlannedFile> files(options.files);
  std::vector<bool> big(options.files);
  uint64_t smallTotal = 0;
  uint64_t bigTotal = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    PlannedFile& file = files[i];
    file.dir = static_cast<size_t>(random.Below(dirCount));
    big[i] = random.Unit() < options.bigShare;
    double size = big[i] ? random.LogUniform(options.bigMin, options.bigMax)
                         : random.LogUniform(options.smallMin, options.smallMax);
    file.size = static_cast<uint64_t>(size);
    uint64_t kindDraw = random.Below(20);
    // Of the 20 possible draws, small files get 7 for text, 9 for binary and 4 for random; large
    // files get 16 for binary and 4 for random.
    file.kind = kindDraw < 7 && !big[i] ? Kind::kText : kindDraw < 16 ? Kind::kBinary : Kind::kRandom;
    // The second draw happens only for binaries, so a file's kind affects every draw after it.
    // About a third of them become executable.
    file.mode = file.kind == Kind::kBinary && random.Below(3) == 0 ? 0755 : 0644;
    (big[i] ? bigTotal : smallTotal) += file.size;
  }
  ScaleToTotal(options, big, smallTotal, bigTotal, files);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return Usage();
  }
  Random random(options.seed);
  const std::vector<std::string> words = Vocabulary(random);
  const std::vector<std::string> dirs = PlanFolders(options, random);
  const std::vector<PlannedFile> files = PlanFiles(options, dirs.size(), random);

  for (const std::string& dir : dirs) {
    // An existing folder is an error, so the root must be new, while its parent must already
    // exist.
    if (::mkdir(dir.c_str(), 0755) != 0) {
      (void)std::fprintf(stderr, "fw_bench_tree: %s: %s\n", dir.c_str(), std::strerror(errno));
      return 1;
    }
  }
  uint64_t bytes = 0;
  uint64_t largest = 0;
  std::vector<std::string> names(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    names[i] = "f" + std::to_string(i) + Extension(files[i].kind);
    // The content seed comes from the run's seed and the file's index, so the bytes don't depend
    // on how much was written before, and writing does not advance the shared generator.
    if (!WriteFile(dirs[files[i].dir] + "/" + names[i], files[i], options.seed * 1000003 + i, words)) {
      return 1;
    }
    bytes += files[i].size;
    largest = std::max(largest, files[i].size);
  }

  // The division rounds down: at the default of 20 per mille, 49 files get no link and 50 get one.
  const uint64_t links = options.files * options.linksPerMille / 1000;
  for (uint64_t k = 0; k < links; ++k) {
    size_t target = static_cast<size_t>(random.Below(files.size()));
    // The link sits in its target's folder, so the bare file name resolves. Several links may
    // share a target; k keeps their names apart.
    std::string path = dirs[files[target].dir] + "/l" + std::to_string(k);
    if (::symlink(names[target].c_str(), path.c_str()) != 0) {
      (void)std::fprintf(stderr, "fw_bench_tree: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  std::printf("files %" PRIu64 " dirs %zu links %" PRIu64 " bytes %" PRIu64 " largest %" PRIu64 "\n", options.files,
              dirs.size() - 1, links, bytes, largest);
  return 0;
}
