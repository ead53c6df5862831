// Digest throughput, ours beside OpenSSL's, and the read size for streaming a
// file through a digest. After the usual table it prints one "ratio" line per
// buffer size and one "readsize" line per read size, for scripts/bench.sh.
//
// FW_BENCH_READ_FILE_MIB sets the size of the file the read-size runs stream
// (default 64); the file lives in a fresh folder under $TMPDIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "package/md5.h"

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Md = std::unique_ptr<EVP_MD, MdFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// Not all zero, so that no digest takes a shortcut.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void BM_Md5Ours(benchmark::State& state) {
  const std::vector<uint8_t> data = Pattern(static_cast<size_t>(state.range(0)));
  uint8_t digest[16];
  for ([[maybe_unused]] auto _ : state) {
    Md5State md5{};
    md5_init(&md5);
    md5_append(&md5, data.data(), static_cast<int32_t>(data.size()));
    md5_finish(&md5, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One EVP digest of a buffer per iteration, the algorithm fetched once.
void BM_Md5OpenSsl(benchmark::State& state) {
  const std::vector<uint8_t> data = Pattern(static_cast<size_t>(state.range(0)));
  Md md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  MdContext context(EVP_MD_CTX_new());
  if (!md || !context) {
    state.SkipWithError("OpenSSL MD5 unavailable");
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for ([[maybe_unused]] auto _ : state) {
    EVP_DigestInit_ex(context.get(), md.get(), nullptr);
    EVP_DigestUpdate(context.get(), data.data(), data.size());
    EVP_DigestFinal_ex(context.get(), digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Md5Ours)->Arg(64 * kKiB)->Arg(16 * kMiB);
BENCHMARK(BM_Md5OpenSsl)->Arg(64 * kKiB)->Arg(16 * kMiB);

// The positive whole number in text, or fallback when there is none.
int64_t MebibytesOr(const char* text, int64_t fallback) {
  if (text == nullptr) {
    return fallback;
  }
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : fallback;
}

// A file in the page cache, streamed through a digest in reads of a given
// size: what the package reader and the validator's file digest do.
class CachedFile {
 public:
  static CachedFile& Get() {
    static CachedFile file;
    return file;
  }
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] int64_t Size() const { return size_; }
  [[nodiscard]] bool Ok() const { return ok_; }

  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

 private:
  CachedFile() {
    const char* mib = std::getenv("FW_BENCH_READ_FILE_MIB");
    size_ = MebibytesOr(mib, 64) * kMiB;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fw-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      return;
    }
    dir_ = name.data();
    path_ = dir_ + "/data";
    norv::io::UniqueFd fd = norv::io::Open(path_, O_CREAT | O_EXCL | O_WRONLY, 0600);
    const std::vector<uint8_t> chunk = Pattern(static_cast<size_t>(kMiB));
    ok_ = fd.Valid();
    for (int64_t written = 0; ok_ && written < size_; written += kMiB) {
      ok_ = norv::io::WriteFull(fd.Get(), chunk.data(), chunk.size());
    }
  }

  std::string dir_;
  std::string path_;
  int64_t size_ = 0;
  bool ok_ = false;
};

template <typename Feed>
void StreamFile(benchmark::State& state, Feed feed) {
  CachedFile& file = CachedFile::Get();
  if (!file.Ok()) {
    state.SkipWithError("cannot write the data file under $TMPDIR");
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    norv::io::UniqueFd fd = norv::io::Open(file.Path(), O_RDONLY);
    ssize_t count = 0;
    while ((count = norv::io::ReadOnce(fd.Get(), buffer.data(), buffer.size())) > 0) {
      feed(buffer.data(), static_cast<size_t>(count));
    }
  }
  state.SetBytesProcessed(state.iterations() * file.Size());
}

void BM_ReadMd5(benchmark::State& state) {
  Md5State md5{};
  md5_init(&md5);
  StreamFile(state, [&](const uint8_t* data, size_t count) { md5_append(&md5, data, static_cast<int32_t>(count)); });
  uint8_t digest[16];
  md5_finish(&md5, digest);
  benchmark::DoNotOptimize(digest);
}

void BM_ReadSha1(benchmark::State& state) {
  Md md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  MdContext context(EVP_MD_CTX_new());
  if (!md || !context) {
    state.SkipWithError("OpenSSL SHA-1 unavailable");
    return;
  }
  EVP_DigestInit_ex(context.get(), md.get(), nullptr);
  StreamFile(state, [&](const uint8_t* data, size_t count) { EVP_DigestUpdate(context.get(), data, count); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  benchmark::DoNotOptimize(digest);
}

BENCHMARK(BM_ReadMd5)->RangeMultiplier(4)->Range(1 * kKiB, 1 * kMiB)->UseRealTime();
BENCHMARK(BM_ReadSha1)->RangeMultiplier(4)->Range(1 * kKiB, 1 * kMiB)->UseRealTime();

// The console table as usual, and the throughput of every run kept for the
// summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (!run.error_occurred && run.run_type == Run::RT_Iteration && rate != run.counters.end()) {
        bytesPerSecond_[run.benchmark_name()] = rate->second.value;
      }
    }
  }

  // "ratio md5 SIZE OURS OPENSSL OURS/OPENSSL" and "readsize md5|sha1 SIZE
  // RATE", rates in MB/s (10^6 bytes).
  void PrintSummary() const {
    for (const int64_t size : {64 * kKiB, 16 * kMiB}) {
      const double ours = Rate("BM_Md5Ours/" + std::to_string(size));
      const double openssl = Rate("BM_Md5OpenSsl/" + std::to_string(size));
      if (ours > 0 && openssl > 0) {
        std::printf("ratio md5 %lld %.1f %.1f %.3f\n", static_cast<long long>(size), ours / 1e6, openssl / 1e6,
                    ours / openssl);
      }
    }
    const struct {
      const char* digest;
      const char* benchmark;
    } streams[] = {{"md5", "BM_ReadMd5/"}, {"sha1", "BM_ReadSha1/"}};
    for (const auto& stream : streams) {
      for (int64_t size = 1 * kKiB; size <= 1 * kMiB; size *= 4) {
        const double rate = Rate(stream.benchmark + std::to_string(size) + "/real_time");
        if (rate > 0) {
          std::printf("readsize %s %lld %.1f\n", stream.digest, static_cast<long long>(size), rate / 1e6);
        }
      }
    }
  }

 private:
  [[nodiscard]] double Rate(const std::string& name) const {
    auto it = bytesPerSecond_.find(name);
    return it == bytesPerSecond_.end() ? 0 : it->second;
  }

  std::map<std::string, double> bytesPerSecond_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
