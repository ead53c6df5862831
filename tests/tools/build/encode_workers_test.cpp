// The order in which the encoding threads take files: the largest waiting
// file first, so that a large file found late in the walk does not end the
// build alone on one core; among files of one size, the one submitted first.
#include "tools/build/encode_workers.h"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_test.h"

namespace norv::tools {
namespace {

class EncodeWorkersOrder : public norv::test::ScratchTest {
 protected:
  // A job for a file of size bytes named name in the scratch folder.
  std::unique_ptr<FileJob> Job(const std::string& name, size_t size) {
    MakeFile(name, std::string(size, 'x'));
    TreeEntry entry;
    entry.hostPath = Path(name);
    entry.devicePath = "/" + name;
    EXPECT_EQ(lstat(entry.hostPath.c_str(), &entry.st), 0);
    return std::make_unique<FileJob>(std::move(entry));
  }

  // The names of the files in the order the worker opened them.
  std::vector<std::string> opened_;
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST_F(EncodeWorkersOrder, TheLargestWaitingFileGoesFirstAndEqualSizesKeepTheirOrder) {
  std::vector<std::unique_ptr<FileJob>> jobs;
  jobs.push_back(Job("gate", 1));
  EncodeWorkers::Settings settings;
  settings.jobs = 1;
  settings.memoryLimit = size_t{1} << 20;
  settings.spillTarget = Path("out.db");
  // The only worker holds the first file until every other one waits, so
  // that the order it takes them in is the queue's alone.
  settings.beforeOpen = [this](const std::string& hostPath) {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.push_back(hostPath.substr(hostPath.rfind('/') + 1));
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  };
  EncodeWorkers workers(settings);
  workers.Submit(*jobs[0]);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !opened_.empty(); });
  }
  static const struct {
    const char* name;
    size_t size;
  } waiting[] = {{"small", 10}, {"large-1", 5000}, {"empty", 0}, {"middle", 300}, {"large-2", 5000}};
  for (const auto& file : waiting) {
    jobs.push_back(Job(file.name, file.size));
    workers.Submit(*jobs.back());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
  for (const std::unique_ptr<FileJob>& job : jobs) {
    workers.Wait(*job, nullptr);
    EXPECT_TRUE(job->ok) << job->entry.hostPath << ": " << job->error;
    EXPECT_EQ(job->encoded.size, static_cast<uint64_t>(job->entry.st.st_size)) << job->entry.hostPath;
  }
  const std::vector<std::string> expected = {"gate", "large-1", "large-2", "middle", "small", "empty"};
  EXPECT_EQ(opened_, expected);
}

}  // namespace
}  // namespace norv::tools
