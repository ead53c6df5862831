/*
 * Checks the JSON report a device sends about its last run and installed state. ReportBody places
 * the two stored records into the body as they stand, or null for one that is empty or no JSON
 * object, and names the device only by a hash of its identity.
 */
#include "fetch/run_report.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_check.h"

namespace norv::fetch {
namespace {

const char kIdentity[] = "4f1c0ffee";

TEST(ReportBodyTest, CarriesTheRecordsAsTheyAreAndOnlyAHashOfTheIdentity) {
  // The driver's writer escapes a name's bytes that are not UTF-8 as lone
  // surrogates: the record must still be carried, not dropped.
  const std::string lastRun = "{\"stage\": \"done\", \"path\": \"/etc/\\udcff\"}\n";
  const std::string body = ReportBody(kIdentity, lastRun, "");
  EXPECT_TRUE(io::IsJsonObject(body)) << body;
  EXPECT_NE(body.find("\"schema\":1"), std::string::npos) << body;
  EXPECT_NE(body.find("\"device\":\"" + HashedIdentity(kIdentity) + "\""), std::string::npos) << body;
  // The record keeps its own spacing and escapes, which shows that it is copied and not parsed and
  // written anew. Only the newline at its end is dropped.
  EXPECT_NE(body.find("\"last_run\":{\"stage\": \"done\", \"path\": \"/etc/\\udcff\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"installed\":null"), std::string::npos) << body;
  EXPECT_EQ(body.find(kIdentity), std::string::npos);
  EXPECT_EQ(HashedIdentity(kIdentity).size(), 64u);
  EXPECT_NE(HashedIdentity(kIdentity), HashedIdentity("4f1c0ffef"));
}

TEST(ReportBodyTest, RecordThatIsNoJsonObjectIsReportedAsNull) {
  // The last record starts with a whole object but goes on after it. Copied as it is, it would add
  // a member of its own to the report, so the check must cover the record to its end.
  for (const std::string& record :
       {std::string("{\"cut"), std::string("[1]"), std::string("}{"), std::string("{} ,\"injected\":1")}) {
    const std::string body = ReportBody(kIdentity, record, record);
    EXPECT_TRUE(io::IsJsonObject(body)) << body;
    EXPECT_NE(body.find("\"last_run\":null,\"installed\":null}"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace norv::fetch
