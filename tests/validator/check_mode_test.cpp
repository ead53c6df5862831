// treemend --check in this process, on databases whose paths lie in a
// scratch tree: what it reports, in text and JSON, and that it changes
// nothing.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/validator/test_support.h"
#include "validator/treemend_main.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kContent = "new content\n";

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

Output RunTreemend(const std::vector<std::string>& args) {
  Output output;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  output.status = TreemendMain(args);
  output.err = ::testing::internal::GetCapturedStderr();
  output.out = ::testing::internal::GetCapturedStdout();
  return output;
}

// Evaluates a Python expression over the JSON document json (as d); its
// result printed, or "parse error: ..." when json is not one JSON document.
std::string JsonQuery(const Scratch& scratch, const std::string& json, const std::string& expression) {
  const std::string file = scratch / "document.json";
  WriteFile(file, json);
  norv::test::ProgramRun run =
      norv::test::RunProgram({"/usr/bin/env", "python3", "-c",
                              "import json, sys\n"
                              "try:\n"
                              "    d = json.load(open(sys.argv[1], encoding='utf-8', errors='surrogateescape'))\n"
                              "except ValueError as e:\n"
                              "    print('parse error: ' + str(e)); sys.exit(0)\n"
                              "print(" +
                                  expression + ")\n",
                              file},
                             scratch.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  (void)::unlink(file.c_str());
  return run.out;
}

// The differences of a check document as the text report lists them.
constexpr char kJsonLines[] =
    "'\\n'.join(e['kind'] + ' ' + e['path'] + (' (%s expected, %s found)' % (e['expected_mode'], e['actual_mode']) "
    "if 'expected_mode' in e else '') for e in d['differences'])";

// The entry lines of a text report with their padding reduced to one blank.
std::vector<std::string> EntryLines(const std::string& report) {
  std::vector<std::string> lines = norv::test::Lines(report);
  if (!lines.empty()) {
    lines.pop_back();  // the summary
  }
  for (std::string& line : lines) {
    const size_t gap = line.find("  ");
    if (gap != std::string::npos) {
      line.erase(gap, line.find_first_not_of(' ', gap) - gap - 1);
    }
  }
  return lines;
}

class CheckModeTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }
  std::string Db() const { return scratch / "filesystem.db"; }

  Output Check(bool json = false) {
    db.Close();
    std::vector<std::string> args = {"/tmp/treemend", "--check"};
    if (json) {
      args.emplace_back("--json");
    }
    args.push_back(Db());
    return RunTreemend(args);
  }

  UmaskGuard mask{022};
  Scratch scratch;
  TestDb db{scratch / "filesystem.db"};
  LogCapture log;
};

TEST_F(CheckModeTest, MatchingTreeExitsZero) {
  MakeFolder(P("etc"), 0755);
  WriteFile(P("etc/f"), kContent, 0644);
  MakeSymlink("f", P("etc/l"));
  db.AddDir(P("etc"), 0755);
  db.AddFile(P("etc/f"), 0644, kContent);
  db.AddLink(P("etc/l"), "f");

  Output text = Check();
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "3 entries checked: all match\n");
  EXPECT_EQ(text.err, "");
  Output json = Check(true);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(JsonQuery(scratch, json.out,
                      "d['result'], d['exit_status'], d['entries_checked'], d['updates_required'], "
                      "len(d['differences']), d['space']['allowed'], sum(d['counts'].values())"),
            "match 0 3 0 0 True 0\n");
  // The check says nothing to syslog: it is not an upgrade.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Each kind of difference alone, with the line the report gives it.
TEST_F(CheckModeTest, EachKindOfDifferenceIsListedWithItsPath) {
  const struct {
    const char* name;
    std::function<void(TestDb&, const Scratch&)> make;  // the row and the tree
    std::string line;                                   // "kind name" below the tree
    std::string bits{};                                 // a mode's "(wanted expected, found found)"
  } cases[] = {
      {"missing directory", [](TestDb& rows, const Scratch& t) { rows.AddDir(t / "d", 0755); }, "missing d"},
      {"file where a directory belongs",
       [](TestDb& rows, const Scratch& t) {
         WriteFile(t / "d", "x");
         rows.AddDir(t / "d", 0755);
       },
       "type d"},
      {"directory mode",
       [](TestDb& rows, const Scratch& t) {
         MakeFolder(t / "d", 0700);
         rows.AddDir(t / "d", 0755);
       },
       "mode d", " (0755 expected, 0700 found)"},
      {"missing file", [](TestDb& rows, const Scratch& t) { rows.AddFile(t / "f", 0644, kContent); }, "missing f"},
      {"changed content",
       [](TestDb& rows, const Scratch& t) {
         WriteFile(t / "f", "old\n", 0644);
         rows.AddFile(t / "f", 0644, kContent);
       },
       "content f"},
      {"directory where a file belongs",
       [](TestDb& rows, const Scratch& t) {
         MakeFolder(t / "f");
         rows.AddFile(t / "f", 0644, kContent);
       },
       "type f"},
      {"file mode",
       [](TestDb& rows, const Scratch& t) {
         WriteFile(t / "f", kContent, 0600);
         rows.AddFile(t / "f", 0644, kContent);
       },
       "mode f", " (0644 expected, 0600 found)"},
      {"missing link", [](TestDb& rows, const Scratch& t) { rows.AddLink(t / "l", "f"); }, "missing l"},
      {"link target",
       [](TestDb& rows, const Scratch& t) {
         MakeSymlink("g", t / "l");
         rows.AddLink(t / "l", "f");
       },
       "link target l"},
      {"file where a link belongs",
       [](TestDb& rows, const Scratch& t) {
         WriteFile(t / "l", "f");
         rows.AddLink(t / "l", "f");
       },
       "type l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    {
      TestDb rows(tree / "filesystem.db");
      c.make(rows, tree);
    }
    const std::string expected =
        c.line.substr(0, c.line.rfind(' ') + 1) + (tree / c.line.substr(c.line.rfind(' ') + 1)) + c.bits;
    Output text = RunTreemend({"treemend", "--check", tree / "filesystem.db"});
    EXPECT_EQ(text.status, 1);
    EXPECT_THAT(EntryLines(text.out), ElementsAre(expected)) << text.out;
    EXPECT_EQ(norv::test::Lines(text.out).back(), "1 entries checked: 1 differ");

    Output json = RunTreemend({"treemend", "--check", "--json", tree / "filesystem.db"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(JsonQuery(tree, json.out, kJsonLines), expected + "\n");
    EXPECT_EQ(JsonQuery(tree, json.out, "d['result'], d['exit_status'], d['updates_required']"), "differs 1 1\n");
  }
}

// A tree that differs in every way: the text and the JSON list the same
// entries, by path, and the counts add up to them.
TEST_F(CheckModeTest, TextAndJsonListTheSameEntries) {
  MakeFolder(P("b"), 0700);
  WriteFile(P("b/changed"), "old\n", 0644);
  WriteFile(P("b/mode"), kContent, 0600);
  MakeSymlink("elsewhere", P("b/link"));
  db.AddDir(P("a"), 0755);
  db.AddDir(P("b"), 0755);
  db.AddFile(P("a/new"), 0644, kContent);
  db.AddFile(P("b/changed"), 0644, kContent);
  db.AddFile(P("b/mode"), 0644, kContent);
  db.AddLink(P("b/link"), "mode");
  db.AddLink(P("a/link"), "new");

  Output text = Check();
  EXPECT_EQ(text.status, 1);
  const std::vector<std::string> expected = {
      "missing " + P("a"),
      "missing " + P("a/link"),
      "missing " + P("a/new"),
      "mode " + P("b") + " (0755 expected, 0700 found)",
      "content " + P("b/changed"),
      "link target " + P("b/link"),
      "mode " + P("b/mode") + " (0644 expected, 0600 found)",
  };
  EXPECT_EQ(EntryLines(text.out), expected) << text.out;
  EXPECT_EQ(norv::test::Lines(text.out).back(), "7 entries checked: 7 differ");
  // The kinds stand in one column.
  for (const std::string& line : norv::test::Lines(text.out)) {
    if (line.find(scratch.Path()) != std::string::npos) {
      EXPECT_EQ(line.find('/'), std::string("link target ").size()) << line;
    }
  }

  Output json = Check(true);
  EXPECT_EQ(json.status, 1);
  std::string joined;
  for (const std::string& line : expected) {
    joined += line + "\n";
  }
  EXPECT_EQ(JsonQuery(scratch, json.out, kJsonLines), joined);
  EXPECT_EQ(JsonQuery(scratch, json.out, "sorted(d['counts'].items())"),
            "[('directories_to_create', 1), ('directory_attributes', 0), ('directory_modes', 1), "
            "('entries_refused', 0), ('entries_to_remove', 0), ('file_attributes', 0), ('file_modes', 1), "
            "('files_to_write', 2), "
            "('hard_links', 0), ('link_owners', 0), ('links_to_create', 2)]\n");
  EXPECT_EQ(
      JsonQuery(scratch, json.out, "d['entries_checked'], d['updates_required'], d['database'] == '" + Db() + "'"),
      "7 7 True\n");
}

// A name with a line break stays on one line of the text; the JSON holds
// the name itself, also when it is not UTF-8.
TEST_F(CheckModeTest, OddNamesStayOneEntry) {
  db.AddFile(P("two\nlines"), 0644, kContent);
  db.AddFile(P("latin1-\xe9"), 0644, kContent);
  Output text = Check();
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(EntryLines(text.out),
            (std::vector<std::string>{"missing " + P("latin1-\xe9"), "missing " + P("two\\nlines")}))
      << text.out;
  Output json = Check(true);
  EXPECT_EQ(JsonQuery(scratch, json.out,
                      "[e['path'].encode('utf-8', 'surrogateescape') for e in d['differences']] == [b'" + P("latin1-") +
                          "\\xe9', b'" + P("two") + "\\nlines']"),
            "True\n");
}

// What the passes print about the entries (the growth of each file) goes to
// standard error: standard output holds the report alone.
TEST_F(CheckModeTest, ValidatorDiagnosticsStayOffTheReport) {
  db.AddFile(P("f"), 0644, kContent);
  Output json = Check(true);
  EXPECT_THAT(json.err, HasSubstr(P("f") + " requires 12 bytes."));
  EXPECT_EQ(JsonQuery(scratch, json.out, "d['result']"), "differs\n");
}

// A repair that would not fit: the summary says so, and the JSON carries
// the figure the rule asks for.
TEST_F(CheckModeTest, SpaceRefusalIsInTheSummary) {
  db.AddFileRow(P("huge"), 0644, Sha1Hex(""), 4294967295, Xz(""));
  // 4294967295 of growth and the old byte of a rewrite: more than any free count.
  WriteFile(P("old"), "x");
  db.AddFile(P("old"), 0644, kContent);
  Output text = Check();
  EXPECT_EQ(text.status, 1);
  EXPECT_THAT(norv::test::Lines(text.out).back(),
              ::testing::MatchesRegex("2 entries checked: 2 differ; not enough free space to repair: "
                                      "4294967296 bytes required, [0-9]+ free"));
  Output json = Check(true);
  EXPECT_EQ(JsonQuery(scratch, json.out, "d['space']['required'], d['space']['allowed'], d['space']['free'] > 0"),
            "4294967296 False True\n");
}

// What a tree holds, for comparing before and after: every entry with its
// type, bits, owner, size, times, content and link target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path;
      return;
    }
    std::string described = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                            std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) {
      described += " " + Sha1Hex(FileContent(path));
    } else if (S_ISLNK(st.st_mode)) {
      described += " -> " + LinkTargetOf(path);
    }
    entries[path] = described;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& name : ListFolder(path)) {
        std::string child = path;
        child += '/';
        child += name;
        walk(child);
      }
    }
  };
  walk(root);
  return entries;
}

// Every kind of difference, a leftover temporary that a repair would sweep
// and a journal beside the database that SQLite would replay: the check
// leaves all of it as it was, to the nanosecond.
TEST_F(CheckModeTest, TreeIsTheSameBeforeAndAfter) {
  MakeFolder(P("etc"), 0700);
  WriteFile(P("etc/changed"), "old\n", 0644);
  WriteFile(P("etc/mode"), kContent, 0600);
  WriteFile(P("etc/.changed.treemend-Ab12Cd"), "leftover of an earlier run\n", 0600);
  MakeSymlink("elsewhere", P("etc/link"));
  MakeFolder(P("etc/dir-for-a-file"));
  db.AddDir(P("etc"), 0755);
  db.AddDir(P("etc/new-dir"), 0755);
  db.AddFile(P("etc/changed"), 0644, kContent);
  db.AddFile(P("etc/mode"), 0644, kContent);
  db.AddFile(P("etc/new"), 0644, kContent);
  db.AddFile(P("etc/dir-for-a-file"), 0644, kContent);
  db.AddLink(P("etc/link"), "mode");
  db.AddLink(P("etc/new-link"), "mode");
  db.Close();
  WriteFile(P("filesystem.db-journal"), std::string(512, 'j'), 0644);
  const std::map<std::string, std::string> before = Snapshot(scratch.Path());

  for (const bool json : {false, true}) {
    Output output = Check(json);
    EXPECT_EQ(output.status, 1) << output.err;
    EXPECT_EQ(Snapshot(scratch.Path()), before);
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// A database that cannot be used ends the check with 2 and says why, on
// standard error as text and in the document with --json.
TEST_F(CheckModeTest, UnusableDatabaseExitsTwo) {
  const struct {
    const char* name;
    std::function<void(const Scratch&)> make;
    std::string reason;
  } cases[] = {
      {"missing", [](const Scratch&) {}, "no database there (missing or not a regular file)"},
      {"a folder", [](const Scratch& t) { MakeFolder(t / "filesystem.db"); },
       "no database there (missing or not a regular file)"},
      {"not a database", [](const Scratch& t) { WriteFile(t / "filesystem.db", std::string(4096, 'g')); },
       "file is not a database"},
      {"files is a view",
       [](const Scratch& t) {
         TestDb rows(t / "filesystem.db");
         rows.Exec(
             "DROP TABLE files; CREATE VIEW files AS SELECT '/x' AS path, 420 AS perm, '' AS sha1sum, "
             "0 AS size, x'' AS file;");
       },
       "files is a view, not a table"},
      {"links is missing",
       [](const Scratch& t) {
         TestDb rows(t / "filesystem.db");
         rows.Exec("DROP TABLE links;");
       },
       "no such table: links"},
      {"a corrupt page",
       [](const Scratch& t) {
         {
           TestDb rows(t / "filesystem.db");
           rows.Exec("BEGIN;");
           for (int i = 0; i < 300; ++i) {
             rows.AddDir(t / ("dir" + std::to_string(1000 + i) + std::string(60, 'x')), 493);
           }
           rows.Exec("COMMIT;");
         }
         CorruptTablePageHolding(t / "filesystem.db", "dir1150");
       },
       "database disk image is malformed"},
      {"marked as a newer format",
       [](const Scratch& t) {
         TestDb rows(t / "filesystem.db");
         rows.AddMetadataSchema();
         rows.Exec("PRAGMA user_version = 3;");
       },
       "the database is of format version 3; this treemend reads versions 1 to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    c.make(tree);
    const std::vector<std::string> before = ListFolder(tree.Path());
    Output text = RunTreemend({"treemend", "--check", tree / "filesystem.db"});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr(tree / "filesystem.db: " + c.reason + "\n"));
    Output json = RunTreemend({"treemend", "--json", "--check", tree / "filesystem.db"});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(JsonQuery(tree, json.out, "d['result'], d['exit_status'], d['error']"), "unusable 2 " + c.reason + "\n");
    EXPECT_EQ(ListFolder(tree.Path()), before);
  }
}

}  // namespace
}  // namespace norv::upgrader::test
