// The validator's findings: what the validation records for each kind of
// difference, how the repair passes change a finding's state, the lists as
// views of the open findings, and the reports that read the kinds recorded
// instead of looking at the disk again. The suite runs as root, so owners
// can be given away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "tests/validator/validator_fixture.h"
#include "validator/facts_json.h"
#include "validator/finding.h"
#include "validator/treemend_main.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Strings = std::vector<std::string>;

const std::string kContent = "new content\n";

std::string Describe(const Finding& finding) {
  static const char* const kTypes[] = {"dir", "file", "link"};
  return std::string(kTypes[static_cast<int>(finding.type)]) + " " + DifferenceName(finding.kind) + " " +
         ListName(finding.repair);
}

// The open findings as the JSON reports give them: "kind list path" lines.
std::string FactsLines(const Validator& validator) {
  io::JsonWriter json;
  json.BeginObject();
  WriteValidatorFacts(json, validator, "entries", OpenByPath(validator.Findings()), SpaceFacts{});
  json.EndObject();
  return json.Text();
}

// bits: a mode difference's wanted and found bits, "0755 0700".
std::string FactOf(const std::string& kind, const std::string& list, const std::string& path,
                   const std::string& bits = "") {
  const std::string mode =
      bits.empty() ? std::string()
                   : ",\"expected_mode\":\"" + bits.substr(0, 4) + "\",\"actual_mode\":\"" + bits.substr(5) + "\"";
  return "{\"kind\":\"" + kind + "\",\"list\":\"" + list + "\",\"path\":\"" + path + "\"" + mode + "}";
}

class FindingsTest : public ValidatorFixture {
 protected:
  std::string Validate(Validator& validator) {
    return CaptureStdoutOf([&] { ValidateAll(validator); });
  }
  std::string RepairAll(Validator& validator) {
    return CaptureStdoutOf([&] {
      ASSERT_TRUE(validator.RepairDirectories());
      ASSERT_TRUE(validator.RepairFiles("/lib/modules/"));
      ASSERT_TRUE(validator.RepairFiles());
      ASSERT_TRUE(validator.RepairLinks());
    });
  }

  LogCapture log;
};

// Each kind of difference alone: one finding, with the entry type, the
// difference and the repair the validation saw, pending.
TEST_F(FindingsTest, EachDifferenceIsRecordedWithItsKindAndRepairWhenValidated) {
  const struct {
    const char* name;
    bool recorded;  // the database records owners and hard links
    std::function<void(TestDb&, const Scratch&)> make;
    const char* finding;  // "type kind list"
  } cases[] = {
      {"missing directory", false, [](TestDb& r, const Scratch& t) { r.AddDir(t / "e", 0755); },
       "dir missing directories_to_create"},
      {"file where a directory belongs", false,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "e", "x");
         r.AddDir(t / "e", 0755);
       },
       "dir type directories_to_create"},
      {"directory bits", false,
       [](TestDb& r, const Scratch& t) {
         MakeFolder(t / "e", 0700);
         r.AddDir(t / "e", 0755);
       },
       "dir mode directory_modes"},
      {"missing file", false, [](TestDb& r, const Scratch& t) { r.AddFile(t / "e", 0644, kContent); },
       "file missing files_to_write"},
      {"dangling link where a file belongs (links followed)", false,
       [](TestDb& r, const Scratch& t) {
         MakeSymlink("nowhere", t / "e");
         r.AddFile(t / "e", 0644, kContent);
       },
       "file missing files_to_write"},
      {"directory where a file belongs", false,
       [](TestDb& r, const Scratch& t) {
         MakeFolder(t / "e");
         r.AddFile(t / "e", 0644, kContent);
       },
       "file type files_to_write"},
      {"content", false,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "e", "old\n", 0644);
         r.AddFile(t / "e", 0644, kContent);
       },
       "file content files_to_write"},
      {"file bits", false,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "e", kContent, 0600);
         r.AddFile(t / "e", 0644, kContent);
       },
       "file mode file_modes"},
      {"missing link", false, [](TestDb& r, const Scratch& t) { r.AddLink(t / "e", "f"); },
       "link missing links_to_create"},
      {"file where a link belongs", false,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "e", "f");
         r.AddLink(t / "e", "f");
       },
       "link type links_to_create"},
      {"link target", false,
       [](TestDb& r, const Scratch& t) {
         MakeSymlink("g", t / "e");
         r.AddLink(t / "e", "f");
       },
       "link link target links_to_create"},
      {"directory owner", true,
       [](TestDb& r, const Scratch& t) {
         MakeFolder(t / "e", 0755);
         r.AddDir(t / "e", 0755);
         r.SetOwner("dirs", t / "e", 1000, 1000);
       },
       "dir attributes directory_attributes"},
      {"file owner", true,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "e", kContent, 0644);
         r.AddFile(t / "e", 0644, kContent);
         r.SetOwner("files", t / "e", 1000, 1000);
       },
       "file attributes file_attributes"},
      {"link owner", true,
       [](TestDb& r, const Scratch& t) {
         MakeSymlink("f", t / "e");
         r.AddLink(t / "e", "f");
         r.SetOwner("links", t / "e", 1000, 1000);
       },
       "link attributes link_owners"},
      {"hard link split into a copy", true,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "f", kContent, 0644);
         WriteFile(t / "e", kContent, 0644);
         r.AddFile(t / "f", 0644, kContent);
         r.AddFile(t / "e", 0644, kContent);
         r.AddHardLink(t / "e", t / "f");
       },
       "file hard link hard_links"},
      {"hard link missing", true,
       [](TestDb& r, const Scratch& t) {
         WriteFile(t / "f", kContent, 0644);
         r.AddFile(t / "f", 0644, kContent);
         r.AddFile(t / "e", 0644, kContent);
         r.AddHardLink(t / "e", t / "f");
       },
       "file missing hard_links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch tree;
    TestDb rows(tree / "filesystem.db");
    if (c.recorded) {
      rows.AddMetadataSchema();
    }
    c.make(rows, tree);
    Validator validator(rows.Handle(), false);
    Validate(validator);
    ASSERT_EQ(validator.Findings().size(), 1u);
    const Finding& finding = validator.Findings()[0];
    EXPECT_EQ(finding.path, tree / "e");
    EXPECT_EQ(Describe(finding), c.finding);
    EXPECT_EQ(finding.state, FindingState::kPending);
    EXPECT_EQ(finding.reason, "");
    EXPECT_EQ(validator.UpdatesRequired(), 1u);
  }
}

// A mixed scene: the lists are the open findings of each repair, in the
// order found, and a repaired entry leaves its list while the entries after
// it keep their order.
TEST_F(FindingsTest, ListsAreTheOpenFindingsOfEachRepairInOrder) {
  MakeFolder(P("d1"), 0700);
  db.AddDir(P("d1"), 0755);                   // bits
  db.AddDir(P("d2/sub"), 0755);               // parent comes later: fails
  db.AddDir(P("d2"), 0755);                   // missing
  db.AddDir(P("d3"), 0755);                   // missing
  WriteFile(P("f1"), "old\n", 0644);          // content
  db.AddFile(P("f1"), 0644, kContent);        // content
  db.AddFile(P("nodir/f2"), 0644, kContent);  // its folder never comes: fails
  db.AddFile(P("f3"), 0644, kContent);        // missing
  WriteFile(P("f4"), kContent, 0600);
  db.AddFile(P("f4"), 0644, kContent);  // bits
  MakeSymlink("g", P("l1"));
  db.AddLink(P("l1"), "f1");  // target
  MakeFolder(P("l2"));
  db.AddLink(P("l2"), "f1");  // a folder stands there: fails
  db.AddLink(P("l3"), "f1");  // missing

  Validator validator(db.Handle(), false);
  Validate(validator);
  EXPECT_THAT(validator.DirsToCreate(), ElementsAre(P("d2/sub"), P("d2"), P("d3")));
  EXPECT_THAT(validator.DirPermsToRepair(), ElementsAre(P("d1")));
  EXPECT_THAT(validator.FilesToWrite(), ElementsAre(P("f1"), P("nodir/f2"), P("f3")));
  EXPECT_THAT(validator.FilePermsToRepair(), ElementsAre(P("f4")));
  EXPECT_THAT(validator.LinksToCreate(), ElementsAre(P("l1"), P("l2"), P("l3")));
  EXPECT_THAT(validator.AttributesToRepair(), IsEmpty());
  EXPECT_THAT(validator.HardLinksToMake(), IsEmpty());
  EXPECT_EQ(validator.Findings().size(), 11u);
  EXPECT_EQ(validator.UpdatesRequired(), 11u);

  RepairAll(validator);
  EXPECT_THAT(validator.DirsToCreate(), ElementsAre(P("d2/sub")));
  EXPECT_THAT(validator.DirPermsToRepair(), IsEmpty());
  EXPECT_THAT(validator.FilesToWrite(), ElementsAre(P("nodir/f2")));
  EXPECT_THAT(validator.FilePermsToRepair(), IsEmpty());
  EXPECT_THAT(validator.LinksToCreate(), ElementsAre(P("l2")));
  EXPECT_FALSE(validator.Complete());
  // The findings themselves stay, in the order found, and the counters
  // stay as the validation left them.
  EXPECT_EQ(validator.Findings().size(), 11u);
  EXPECT_EQ(validator.UpdatesRequired(), 11u);

  log.Clear();
  validator.Report();
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_DEBUG,
                                               "Checked 11 files, 11 required updates. Extra space "
                                               "required was " +
                                                   std::to_string(validator.SpaceRequired()) + "\n"},
                                       LogLine{LOG_ERR, "1 directories were not updated\n"},
                                       LogLine{LOG_ERR, "1 files were not updated\n"},
                                       LogLine{LOG_ERR, "1 links were not updated\n"}));
}

// Repaired, failed with its reason, or left pending untried; a failed
// finding that a later pass repairs becomes repaired.
TEST_F(FindingsTest, RepairsMoveFindingsToRepairedOrFailedWithTheirReason) {
  db.AddDir(P("a/b"), 0755);  // before its parent
  db.AddDir(P("a"), 0755);
  db.AddDir(P("odd"), 01755);  // made, but bits beyond the nine never verify
  MakeFolder(P("l"));
  db.AddLink(P("l"), "t");  // a folder stands there
  db.AddLink(P("gone"), "t");

  Validator validator(db.Handle(), false);
  Validate(validator);
  db.Exec("DELETE FROM links WHERE path = '" + P("gone") + "';");  // its row vanished: nothing to try
  const std::string out = RepairAll(validator);

  const std::vector<Finding>& findings = validator.Findings();
  ASSERT_EQ(findings.size(), 5u);
  EXPECT_EQ(findings[0].path, P("a/b"));
  EXPECT_EQ(findings[0].state, FindingState::kFailed);
  EXPECT_EQ(findings[0].reason, "cannot create the directory: No such file or directory");
  EXPECT_EQ(findings[1].state, FindingState::kRepaired);
  EXPECT_EQ(findings[1].reason, "");
  // The directory was made: what differs there now is its bits.
  EXPECT_EQ(findings[2].state, FindingState::kFailed);
  EXPECT_EQ(findings[2].kind, Difference::kBits);
  EXPECT_EQ(findings[2].reason, "the directory was made, but its permissions could not be set");
  EXPECT_EQ(findings[3].state, FindingState::kFailed);
  EXPECT_EQ(findings[3].kind, Difference::kType);
  EXPECT_THAT(findings[3].reason, HasSubstr("cannot put the link in place"));
  EXPECT_EQ(findings[4].state, FindingState::kPending);
  EXPECT_EQ(findings[4].reason, "");
  EXPECT_EQ(validator.RepairFailure(P("a/b")), findings[0].reason);
  EXPECT_EQ(validator.RepairFailure(P("gone")), "");
  EXPECT_THAT(validator.DirsToCreate(), ElementsAre(P("a/b"), P("odd")));
  EXPECT_THAT(validator.LinksToCreate(), ElementsAre(P("l"), P("gone")));

  // The result file reads the kind the repair left.
  EXPECT_THAT(FactsLines(validator), HasSubstr(FactOf("mode", "directories_to_create", P("odd"))));

  // A sweep again retries what is open: the parent is there now.
  CaptureStdoutOf([&] { ASSERT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(findings[0].state, FindingState::kRepaired);
  EXPECT_THAT(validator.DirsToCreate(), ElementsAre(P("odd")));
  struct stat made {};
  EXPECT_TRUE(::stat(P("a/b").c_str(), &made) == 0 && S_ISDIR(made.st_mode));
}

// The check report and the result file give the kind the validation saw:
// an entry changed since is not looked at again.
TEST_F(FindingsTest, ReportsGiveTheKindsTheValidationSaw) {
  db.AddFile(P("f"), 0644, kContent);  // missing
  MakeSymlink("g", P("l"));
  db.AddLink(P("l"), "t");  // target
  MakeFolder(P("d"), 0700);
  db.AddDir(P("d"), 0755);  // bits

  Validator validator(db.Handle(), false);
  Validate(validator);
  const std::string before = FactsLines(validator);
  MakeFolder(P("f"));                      // a folder now where the file was missing
  ASSERT_EQ(::unlink(P("l").c_str()), 0);  // nothing now where the link was
  ASSERT_EQ(::rmdir(P("d").c_str()), 0);   // nothing now where the directory was
  const std::string after = FactsLines(validator);
  EXPECT_EQ(after, before);
  EXPECT_THAT(after, HasSubstr(FactOf("missing", "files_to_write", P("f"))));
  EXPECT_THAT(after, HasSubstr(FactOf("link target", "links_to_create", P("l"))));
  EXPECT_THAT(after, HasSubstr(FactOf("mode", "directory_modes", P("d"), "0755 0700")));
  EXPECT_THAT(after, Not(HasSubstr("\"type\"")));
}

// treemend --check lists exactly the validator's findings, by path, with
// their kinds and lists.
TEST_F(FindingsTest, CheckModeListsTheFindingsKinds) {
  MakeFolder(P("d"), 0700);
  db.AddDir(P("d"), 0755);
  WriteFile(P("e"), "x");
  db.AddDir(P("e"), 0755);
  WriteFile(P("f"), "old\n", 0644);
  db.AddFile(P("f"), 0644, kContent);
  WriteFile(P("g"), kContent, 0600);
  db.AddFile(P("g"), 0644, kContent);
  db.AddLink(P("a"), "f");
  WriteFile(P("b"), "f");
  db.AddLink(P("b"), "f");

  Validator validator(db.Handle(), false);
  Validate(validator);
  std::string expected;
  for (const Finding* finding : OpenByPath(validator.Findings())) {
    const std::string bits =
        finding->bitsSeen ? OctalBits(finding->wantedBits) + " " + OctalBits(finding->foundBits) : std::string();
    expected += FactOf(DifferenceName(finding->kind), ListName(finding->repair), finding->path, bits);
  }
  // The bits as the validation found them, for the directory and the file.
  EXPECT_NE(expected.find(FactOf("mode", "directory_modes", P("d"), "0755 0700")), std::string::npos) << expected;
  EXPECT_NE(expected.find(FactOf("mode", "file_modes", P("g"), "0644 0600")), std::string::npos) << expected;
  EXPECT_EQ(OpenByPath(validator.Findings()).size(), 6u);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = TreemendMain({"treemend", "--check", "--json", db.Path()});
  (void)::testing::internal::GetCapturedStderr();  // what the passes print about single entries
  const std::string json = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  std::string listed;
  for (size_t at = json.find("{\"kind\""); at != std::string::npos; at = json.find("{\"kind\"", at + 1)) {
    listed += json.substr(at, json.find('}', at) + 1 - at);
  }
  EXPECT_EQ(listed, expected) << json;
}

}  // namespace
}  // namespace norv::upgrader::test
