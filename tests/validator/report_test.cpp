#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "tests/validator/validator_fixture.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;

class ReportTest : public ValidatorFixture {
 protected:
  LogCapture log;
};

TEST_F(ReportTest, FreshValidatorReportsOnlyItsCounters) {
  Validator validator(db.Handle(), false);
  validator.Report();
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{LOG_DEBUG, "Checked 0 files, 0 required updates. Extra space required was 0\n"}));
}

TEST_F(ReportTest, EachNonEmptyListGetsOneLineInOrder) {
  MakeFolder(P("wrongbits"), 0700);
  WriteFile(P("filebits"), "x", 0600);
  db.AddDir(P("missing1"), 493);
  db.AddDir(P("missing2"), 493);
  db.AddDir(P("wrongbits"), 493);
  db.AddDir(P("fine"), 493);
  MakeFolder(P("fine"), 0755);
  db.AddFile(P("f1"), 420, "abc");
  db.AddFile(P("filebits"), 420, "x");
  db.AddLink(P("l1"), "t");
  db.AddLink(P("l2"), "t");
  db.AddLink(P("l3"), "t");

  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] { ValidateAll(validator); });
  validator.Report();
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{LOG_DEBUG, "Checked 9 files, 8 required updates. Extra space required was 3\n"},
                          LogLine{LOG_ERR, "2 directories were not updated\n"},
                          LogLine{LOG_ERR, "1 directory permissions were not updated\n"},
                          LogLine{LOG_ERR, "1 files were not updated\n"},
                          LogLine{LOG_ERR, "1 file permissions were not updated\n"},
                          LogLine{LOG_ERR, "3 links were not updated\n"}));
}

TEST_F(ReportTest, RepairedListsAreNotReported) {
  db.AddDir(P("d"), 493);
  db.AddLink(P("missing/l"), "t");  // its folder is not there: stays pending
  Validator validator(db.Handle(), false);
  CaptureStdoutOf([&] {
    ValidateAll(validator);
    ASSERT_TRUE(validator.RepairDirectories());
    ASSERT_TRUE(validator.RepairLinks());
  });
  // Drops what the failed link repair logged, so the comparison covers the report alone.
  log.Clear();
  validator.Report();
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{LOG_DEBUG, "Checked 2 files, 2 required updates. Extra space required was 0\n"},
                          LogLine{LOG_ERR, "1 links were not updated\n"}));
}

TEST_F(ReportTest, LargeEstimateIsPrintedUnsigned) {
  const struct {
    int64_t size;
    const char* printed;
  } cases[] = {
      {2147483648, "2147483648"},
      {4294967295, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    Scratch tree;
    TestDb rows(tree / "filesystem.db");
    rows.AddFileRow(tree / "big", 420, Sha1Hex(""), c.size, Xz(""));
    rows.AddFileRow(tree / "more", 420, Sha1Hex(""), 1, Xz(""));
    Validator validator(rows.Handle(), false);
    CaptureStdoutOf([&] { ASSERT_TRUE(validator.ValidateFiles()); });
    log.Clear();
    validator.Report();
    const std::string total = c.size == 4294967295 ? "4294967295" : "2147483649";
    EXPECT_EQ(log.Lines().front().message,
              "Checked 2 files, 2 required updates. Extra space required was " + total + "\n");
  }
}

}  // namespace
}  // namespace norv::upgrader::test
