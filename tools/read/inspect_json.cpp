#include "tools/read/inspect_json.h"

#include <fcntl.h>

#include <cstdint>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "common/json_writer.h"
#include "package/header_fields.h"
#include "tools/read/inner_file_roles.h"
#include "tools/read/package_database_summary.h"
#include "tools/read/package_signing.h"

namespace norv::tools {
namespace {

// A text field without its zero padding.
std::string Text(const std::string& field) {
  size_t end = field.size();
  while (end > 0 && field[end - 1] == '\0') {
    --end;
  }
  return field.substr(0, end);
}

void OptionalString(io::JsonWriter& json, const std::string& name, const std::string& value) {
  json.Key(name);
  if (value.empty()) {
    json.Null();
  } else {
    json.String(value);
  }
}

void WriteHeader(io::JsonWriter& json, const upgradeFile::PackageHeaderFields& h) {
  json.BeginObject();
  json.Key("md5").String(io::LowercaseHex(h.md5Hash, sizeof h.md5Hash));
  json.Key("halfWord").Number(h.halfWord);
  json.Key("textA").String(Text(h.textA));
  json.Key("textB").String(Text(h.textB));
  json.Key("textC").String(Text(h.textC));
  json.Key("wordA").Number(h.wordA);
  json.Key("textD").String(Text(h.textD));
  json.Key("textE").String(Text(h.textE));
  json.Key("wordB").Number(h.wordB);
  json.Key("fileSize").Number(h.fileSize);
  json.EndObject();
}

void WriteInnerFiles(io::JsonWriter& json, const upgradeFile::UpgradeFile& package) {
  const auto& files = package.InnerFiles();
  const auto& offsets = package.PayloadOffsets();
  json.BeginArray();
  for (size_t i = 0; i < files.size(); ++i) {
    const upgradeFile::InnerHeaderFields f = upgradeFile::HeaderFields::Of(*files[i]);
    json.BeginObject();
    json.Key("index").Number(i);
    json.Key("headerOffset").Number(offsets[i] - 128);
    json.Key("payloadOffset").Number(offsets[i]);
    json.Key("size").Number(f.fileSize);
    json.Key("md5").String(io::LowercaseHex(f.md5Hash, sizeof f.md5Hash));
    json.Key("text").String(Text(f.innerText));
    json.Key("innerWordA").Number(f.innerWordA);
    json.Key("innerWordB").Number(f.innerWordB);
    const char* role = InnerFileRole(i);
    OptionalString(json, "role", role == nullptr ? "" : role);
    json.EndObject();
  }
  json.EndArray();
}

void WriteSignature(io::JsonWriter& json, const SignatureReport& report) {
  if (report.search == signature::BlockSearch::kMissing) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("damaged").Bool(report.search == signature::BlockSearch::kDamaged);
  if (report.search == signature::BlockSearch::kFound) {
    const signature::Statement& s = report.statement;
    json.Key("offset").Number(report.offset);
    json.Key("length").Number(report.length);
    json.Key("key").String(io::LowercaseHex(s.keyId, signature::kSha256Size));
    json.Key("algorithm").String(signature::AlgorithmName(s.algorithm));
    json.Key("version").Number(s.version);
    json.Key("packageLength").Number(s.packageLength);
    json.Key("sha256").String(io::LowercaseHex(s.packageSha256, signature::kSha256Size));
    json.Key("verifies");
    if (report.checked) {
      json.Bool(report.verifies);
    } else {
      json.Null();
    }
    OptionalString(json, "reason", report.checked && !report.verifies ? report.reason : "");
  }
  json.EndObject();
}

// Inner file 4 of a valid package with enough inner files.
void WriteDatabase(io::JsonWriter& json, const std::string& path, const upgradeFile::UpgradeFile& package) {
  DatabaseSummary summary;
  std::string error = "the package has no inner file 4";
  bool read = false;
  if (package.InnerFiles().size() > kDatabaseInnerFile) {
    io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
    read = fd.Valid() && SummarizeDatabase(fd.Get(), package.PayloadOffsets()[kDatabaseInnerFile],
                                           package.InnerFiles()[kDatabaseInnerFile]->FileSize(), summary, error);
  }
  json.Key("database");
  if (!read) {
    json.Null();
    json.Key("databaseError").String(error);
    return;
  }
  json.BeginObject();
  json.Key("kind").String(summary.delta ? "delta" : "full");
  json.Key("directories").Number(summary.directories);
  json.Key("files").Number(summary.files);
  json.Key("links").Number(summary.links);
  json.Key("contentBytes").Number(summary.contentBytes);
  json.EndObject();
  json.Key("databaseError").Null();
}

}  // namespace

std::string InspectJson(const InspectResult& result, const signature::KeyRing& ring) {
  const upgradeFile::UpgradeFile& package = *result.package;
  const upgradeFile::PackageHeaderFields header = upgradeFile::HeaderFields::Of(package.Header());
  io::JsonWriter json;
  json.BeginObject();
  json.Key("package").String(result.path);
  json.Key("valid").Bool(result.valid);
  OptionalString(json, "error", result.valid ? "" : result.error);
  json.Key("deviceAccepts").Bool(result.valid && result.deviceProblem.empty());
  OptionalString(json, "deviceProblem", result.deviceProblem);
  json.Key("header");
  if (header.headerValid) {
    WriteHeader(json, header);
  } else {
    json.Null();
  }
  json.Key("innerFiles");
  WriteInnerFiles(json, package);
  json.Key("packageEnd");
  if (result.valid) {
    const size_t last = package.InnerFiles().size() - 1;
    json.Number(uint64_t{package.PayloadOffsets()[last]} + package.InnerFiles()[last]->FileSize());
  } else {
    json.Null();
  }
  json.Key("signature");
  if (result.valid) {
    WriteSignature(json, ReadSignature(result.path, package, ring));
  } else {
    json.Null();
  }
  if (result.valid) {
    WriteDatabase(json, result.path, package);
  } else {
    json.Key("database").Null();
    json.Key("databaseError").Null();
  }
  json.EndObject();
  return json.Text();
}

}  // namespace norv::tools
