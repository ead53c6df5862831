// The repair run's result file (TREEMEND_RESULT_FILE or --result-file) and
// the LOG_ERR line for each entry the repair could not fix, in this process
// on databases whose paths lie in a scratch tree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/program_run.h"
#include "tests/validator/test_support.h"
#include "validator/treemend_main.h"

namespace norv::upgrader::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kContent = "new content\n";

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class ResultFileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return tree / name; }

  // The device run, with the result file named by the environment.
  int Run() {
    db.Close();
    ScopedEnv named("TREEMEND_RESULT_FILE", resultFile);
    ::testing::internal::CaptureStdout();
    const int status = TreemendMain({"/tmp/treemend", tree / "filesystem.db"});
    (void)::testing::internal::GetCapturedStdout();
    return status;
  }

  // A Python expression over the result document (as d), printed.
  std::string Query(const std::string& expression) const {
    norv::test::ProgramRun run = norv::test::RunProgram(
        {"/usr/bin/env", "python3", "-c",
         "import json, sys\nd = json.load(open(sys.argv[1]))\nprint(" + expression + ")\n", resultFile},
        results.Path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  UmaskGuard mask{022};
  Scratch tree;
  Scratch results;
  std::string resultFile = results / "result.json";
  TestDb db{tree / "filesystem.db"};
  LogCapture log;
};

TEST_F(ResultFileTest, CompleteRunIsRecorded) {
  MakeFolder(P("etc"), 0700);
  db.AddDir(P("etc"), 0755);
  db.AddFile(P("etc/f"), 0644, kContent);
  db.AddLink(P("etc/l"), "f");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Query("d['format_version'], d['stage'], d['complete'], d['exit_status'], d['error'], "
                  "d['entries_checked'], d['updates_required'], d['remaining'], sum(d['counts'].values()), "
                  "d['space']['allowed'], d['space']['required']"),
            "2 finished True 0 None 3 3 [] 0 True 12\n");  // 1.2 x (12 + 12) = 28.8, rounded up
  EXPECT_EQ(PermissionsOf(resultFile), 0600u);
  EXPECT_THAT(ListFolder(results.Path()), ElementsAre("result.json"));
  EXPECT_THAT(log.Messages(LOG_ERR), IsEmpty());
}

// Entries that cannot be fixed: each is on the remaining list and logged
// once at LOG_ERR with its path and why, before the specified summary.
TEST_F(ResultFileTest, FailedRepairListsWhatRemainsAndLogsEachEntryOnce) {
  MakeFolder(P("lib"));
  MakeFolder(P("lib/modules"));
  MakeFolder(P("l"));  // a folder where a link belongs
  WriteFile(P("plain"), "a file where a folder's parent belongs\n");
  db.AddDir(P("lib"), 0755);
  db.AddDir(P("lib/modules"), 0755);
  db.AddDir(P("plain/sub"), 0755);
  db.AddFileRow(P("lib/modules/bad.ko"), 0644, Upper(Sha1Hex(kContent)), 12, Xz(kContent));
  db.AddFile(P("good"), 0644, kContent);
  db.AddLink(P("l"), "good");
  EXPECT_EQ(Run(), 1);

  EXPECT_EQ(Query("d['stage'], d['complete'], d['exit_status'], d['error']"), "finished False 1 None\n");
  EXPECT_EQ(Query("'\\n'.join(e['kind'] + ' ' + e['list'] + ' ' + e['path'] for e in d['remaining'])"),
            "type links_to_create " + P("l") + "\n" + "missing files_to_write " + P("lib/modules/bad.ko") + "\n" +
                "missing directories_to_create " + P("plain/sub") + "\n");
  EXPECT_EQ(Query("d['counts']['files_to_write'], d['counts']['links_to_create'], "
                  "d['counts']['directories_to_create'], d['updates_required']"),
            "1 1 1 4\n");
  // The kernel module failed in both file passes and is logged once.
  EXPECT_THAT(log.Messages(LOG_ERR),
              ElementsAre("Unable to repair " + P("l") + ": cannot put the link in place: Is a directory\n",
                          "Unable to repair " + P("lib/modules/bad.ko") +
                              ": the new content could not be verified and prepared\n",
                          "Unable to repair " + P("plain/sub") + ": cannot create the directory: Not a directory\n",
                          "1 directories were not updated\n", "1 files were not updated\n",
                          "1 links were not updated\n", "Filesystem update incomplete\n"));
  EXPECT_EQ(FileContent(P("good")), kContent);
}

// Every early stop names its stage and why; the lists are what validation
// found (nothing was tried).
TEST_F(ResultFileTest, EarlyStopsNameTheirStage) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the program name; empty: the scratch database
    std::string sql;
    std::string expected;  // stage, error, entries checked, entries remaining
    bool oldCopy = false;  // d/f.old on disk with other content: one old byte
    std::string code{};    // error code and detail
  } cases[] = {
      {"database missing",
       {"/nowhere/filesystem.db"},
       "",
       "database Unable to find database 0 0\n",
       false,
       "database-missing None\n"},
      {"a table is a view",
       {},
       "DROP TABLE links; CREATE VIEW links AS SELECT 'x' AS path, 'y' AS target;",
       "validation Unable to validate filesystem for repair: links is a view, not a table 0 0\n",
       false,
       "database-unusable {'reason': 'links is a view, not a table'}\n"},
      {"space refused",
       {},
       // The growth saturates; the old byte of a second file stands beside its
       // replacement: more than any free count.
       "INSERT INTO files SELECT path || '.old', perm, sha1sum, size, file FROM files;"
       " UPDATE files SET size = 4294967295 WHERE path NOT LIKE '%.old';",
       "space Not enough free space to update file system 3 2\n",
       true,
       "no-space True\n"},
      {"repair pass fails",
       {},
       "ALTER TABLE files DROP COLUMN file;",
       "repair A repair pass failed: no such column: file 2 1\n",
       false,
       "repair-failed None\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    {
      TestDb rows(scratch / "filesystem.db");
      rows.AddDir(scratch / "d", 0755);
      rows.AddFile(scratch / "d/f", 0644, kContent);
      rows.Exec(c.sql);
    }
    if (c.oldCopy) {
      MakeFolder(scratch / "d", 0755);
      WriteFile(scratch / "d/f.old", "x");
    }
    std::vector<std::string> args = {"treemend", "--result-file", resultFile};
    args.push_back(c.args.empty() ? scratch / "filesystem.db" : c.args[0]);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TreemendMain(args), 1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Query("d['stage'], d['error'], d['entries_checked'], len(d['remaining'])"), c.expected);
    EXPECT_EQ(Query("d['complete'], d['exit_status']"), "False 1\n");
    // The space refusal's detail holds the numbers of its log line.
    EXPECT_EQ(Query("d['error_code'], d['error_detail'] == {'free': d['space']['free'], "
                    "'required': d['space']['required']} if d['error_code'] == 'no-space' else d['error_detail']"),
              c.code);
  }
}

// Without an option or the variable, no file is written and the run logs
// what it always logged.
TEST_F(ResultFileTest, NoFileUnlessNamed) {
  db.AddDir(P("d"), 0755);
  db.Close();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(TreemendMain({"treemend", tree / "filesystem.db"}), 0);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ListFolder(results.Path()), IsEmpty());
  EXPECT_EQ(log.Lines().back(), (LogLine{LOG_INFO, "Updated system\n"}));
}

// The file is replaced by a rename: a reader that opened the old one still
// reads it whole, a link at the name is replaced rather than written
// through, and nothing else is left in the folder.
TEST_F(ResultFileTest, FileIsReplacedWholeAndNeverThroughALink) {
  db.AddDir(P("d"), 0755);
  const std::string old = "{\"old\": true}\n";
  WriteFile(resultFile, old, 0644);
  io::UniqueFd reader(::open(resultFile.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  EXPECT_EQ(Run(), 0);
  char buffer[64] = {};
  ASSERT_EQ(::pread(reader.Get(), buffer, sizeof buffer, 0), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(std::string(buffer, old.size()), old);
  EXPECT_EQ(Query("d['stage']"), "finished\n");
  EXPECT_EQ(PermissionsOf(resultFile), 0600u);

  const std::string victim = results / "victim";
  WriteFile(victim, "keep\n", 0644);
  ASSERT_EQ(::unlink(resultFile.c_str()), 0);
  MakeSymlink("victim", resultFile);
  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(IsLink(resultFile));
  EXPECT_EQ(FileContent(victim), "keep\n");
  EXPECT_EQ(Query("d['complete']"), "True\n");
  EXPECT_THAT(ListFolder(results.Path()), ElementsAre("result.json", "victim"));
}

// A result file that cannot be written is logged; the status stays the run's.
TEST_F(ResultFileTest, UnwritableFileIsLoggedAndTheStatusKept) {
  db.AddDir(P("d"), 0755);
  resultFile = results / "missing-folder/result.json";
  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(log.Messages(LOG_ERR),
              ElementsAre("Unable to write the result file " + resultFile + ": No such file or directory\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Contains("Updated system\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Not(IsEmpty()));
}

// The changed entries by kind: counts of all, paths up to the cap, in the
// order found; a kind with none is there with an empty list; one LOG_INFO
// line per kind that changed.
TEST_F(ResultFileTest, ChangesAreCountedInFullAndListedUpToTheCap) {
  constexpr int kMade = 1003;
  db.Exec("BEGIN;");
  for (int i = 0; i < kMade; ++i) {
    db.AddDir(P("d" + std::to_string(10000 + i)), 0755);
  }
  db.Exec("COMMIT;");
  MakeFolder(P("bits"), 0700);
  db.AddDir(P("bits"), 0750);
  MakeSymlink("elsewhere", P("l"));
  db.AddLink(P("l"), "bits");
  WriteFile(P("f"), "old\n", 0644);
  db.AddFile(P("f"), 0644, kContent);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Query("[(k, v['count'], len(v['paths'])) for k, v in d['changed'].items()], "
                  "d['changed']['created']['paths'][0] == '" +
                  P("d10000") +
                  "', "
                  "d['changed']['created']['paths'][-1] == '" +
                  P("d10999") +
                  "', "
                  "d['changed']['bits']['paths'], d['changed']['link']['paths'], d['changed']['rewritten']['paths']"),
            "[('created', 1003, 1000), ('rewritten', 1, 1), ('bits', 1, 1), ('attributes', 0, 0), ('link', 1, 1), "
            "('hard_link', 0, 0), ('removed', 0, 0)] True True ['" +
                P("bits") + "'] ['" + P("l") + "'] ['" + P("f") + "']\n");
  EXPECT_THAT(log.Messages(LOG_INFO), Contains("1003 entries created\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Contains("1 files rewritten\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Contains("1 entries given new permissions\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Contains("1 links set\n"));
  EXPECT_THAT(log.Messages(LOG_INFO), Not(Contains(::testing::HasSubstr("hard links"))));
}

// A repair that failed changed nothing: it is remaining, never changed.
TEST_F(ResultFileTest, FailedRepairsAreNotCountedAsChanges) {
  MakeFolder(P("l"));  // a folder where a link belongs: the link cannot be put there
  db.AddLink(P("l"), "target");
  db.AddDir(P("made"), 0755);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Query("d['changed']['created']['paths'], d['changed']['link']['count'], len(d['remaining'])"),
            "['" + P("made") + "'] 0 1\n");
}

}  // namespace
}  // namespace norv::upgrader::test
