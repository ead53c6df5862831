/*
 * Turns the index's JSON text into a ReleaseIndex and back. ParseReleaseIndex checks the format,
 * then the index's own fields, then each release with its packages, using the small typed readers.
 * The first bad field ends the parse, and index, release and package are each built in a local
 * value that is moved out only when complete. Unknown fields are ignored. SerializeReleaseIndex
 * writes the same field names and leaves out optional ones that are empty.
 */
#include "fetch/release_index.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace norv::fetch {
namespace {

using nlohmann::json;

// The error texts for releases and deltas spell out 1000, so they must change together with these
// limits.
constexpr size_t kMaxReleases = 1000;
constexpr size_t kMaxDeltas = 1000;
constexpr size_t kMaxText = 4096;

// Each reader checks the type before it converts, so no conversion can throw.
bool Unsigned(const json& object, const char* key, uint64_t& value) {
  const auto found = object.find(key);
  // The JSON library stores only integers without a minus sign that fit 64 bits as unsigned, so
  // -1, 1.0 and "1" are all refused.
  if (found == object.end() || !found->is_number_unsigned()) {
    return false;
  }
  value = found->get<uint64_t>();
  return true;
}

bool Time(const json& object, const char* key, int64_t& value) {
  uint64_t number = 0;
  // The upper bound keeps the cast from turning negative: 9223372036854775807 is the largest time
  // accepted.
  if (!Unsigned(object, key, number) || number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  value = static_cast<int64_t>(number);
  return true;
}

// An absent optional field succeeds and leaves value untouched, so callers pass a fresh string. A
// field that is present must be a string within the limit even when it is optional.
bool Text(const json& object, const char* key, bool required, std::string& value) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return !required;
  }
  if (!found->is_string() || found->get_ref<const std::string&>().size() > kMaxText) {
    return false;
  }
  value = found->get<std::string>();
  return true;
}

bool Share(const json& object, uint32_t& basisPoints) {
  const auto found = object.find("rollout");
  if (found == object.end()) {
    basisPoints = 10000;
    return true;
  }
  if (!found->is_number()) {
    return false;
  }
  const double percent = found->get<double>();
  // Written as a negated range so that a NaN, for which each comparison is false, would be refused
  // too.
  if (!(percent >= 0.0 && percent <= 100.0)) {
    return false;
  }
  // Rounding matters because decimal percentages are inexact in binary: 0.29 * 100.0 comes out
  // just below 29 and would be cut to 28. A share of 12.5 becomes 1250.
  basisPoints = static_cast<uint32_t>(std::lround(percent * 100.0));
  return true;
}

// A size of 0 is refused here because the downloader would take an empty file as already complete.
// state_digest may be absent or empty, but any other value must be a full digest.
bool ParsePackage(const json& object, PackageRef& package) {
  PackageRef parsed;
  if (!object.is_object() || !Text(object, "url", true, parsed.url) || parsed.url.empty() ||
      !Unsigned(object, "size", parsed.size) || parsed.size == 0 || !Text(object, "sha256", true, parsed.sha256) ||
      !IsSha256Hex(parsed.sha256) || !Text(object, "state_digest", false, parsed.stateDigest) ||
      (!parsed.stateDigest.empty() && !IsSha256Hex(parsed.stateDigest))) {
    return false;
  }
  package = std::move(parsed);
  return true;
}

bool ParseRelease(const json& object, Release& release, std::string& error) {
  Release parsed;
  if (!object.is_object() || !Unsigned(object, "version", parsed.version) ||
      !Text(object, "compatible", false, parsed.compatible) || !Share(object, parsed.rolloutBasisPoints)) {
    error = "a release lacks its version, or has a bad compatible or rollout";
    return false;
  }
  // The version has been read by now, so each later error can name the release it concerns.
  const std::string which = "release " + std::to_string(parsed.version) + ": ";
  const auto full = object.find("full");
  if (full == object.end() || !ParsePackage(*full, parsed.full)) {
    error = which + "bad or missing full package";
    return false;
  }
  const auto deltas = object.find("deltas");
  if (deltas != object.end()) {
    if (!deltas->is_object() || deltas->size() > kMaxDeltas) {
      error = which + "deltas must be an object of at most 1000";
      return false;
    }
    for (const auto& [base, package] : deltas->items()) {
      PackageRef delta;
      // The base is looked up later by the device's state digest as exact text, so it must have
      // the one accepted spelling, 64 lowercase digits.
      if (!IsSha256Hex(base) || !ParsePackage(package, delta)) {
        error = which + "bad delta";
        return false;
      }
      parsed.deltas.emplace(base, std::move(delta));
    }
  }
  release = std::move(parsed);
  return true;
}

json PackageJson(const PackageRef& package) {
  json object = {{"url", package.url}, {"size", package.size}, {"sha256", package.sha256}};
  if (!package.stateDigest.empty()) {
    object["state_digest"] = package.stateDigest;
  }
  return object;
}

}  // namespace

bool IsSha256Hex(const std::string& text) {
  // The length test is also what refuses an empty text, in which find_first_not_of finds nothing
  // wrong.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ParseReleaseIndex(const std::string& text, ReleaseIndex& index, std::string& error) {
  // With false as the third argument, malformed text gives a discarded value instead of an
  // exception.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "the index is not a JSON object";
    return false;
  }
  ReleaseIndex parsed;
  // Checked before the other fields, so that an index of another format is reported as such and
  // not as lacking something.
  if (!Unsigned(document, "format", parsed.format) || parsed.format != kIndexFormat) {
    error = "the index is not of format " + std::to_string(kIndexFormat);
    return false;
  }
  if (!Unsigned(document, "sequence", parsed.sequence) || !Time(document, "issued", parsed.issued) ||
      !Time(document, "expires", parsed.expires)) {
    error = "the index lacks its sequence, issue time or expiry";
    return false;
  }
  const auto releases = document.find("releases");
  if (releases == document.end() || !releases->is_array() || releases->size() > kMaxReleases) {
    error = "the index's releases must be an array of at most 1000";
    return false;
  }
  for (const json& entry : *releases) {
    Release release;
    if (!ParseRelease(entry, release, error)) {
      return false;
    }
    parsed.releases.push_back(std::move(release));
  }
  index = std::move(parsed);
  return true;
}

std::string SerializeReleaseIndex(const ReleaseIndex& index) {
  // An explicit array, so that an index without releases is written as [] and not as null, which
  // the parser would refuse.
  json releases = json::array();
  for (const Release& release : index.releases) {
    // The share goes back to a percentage: 1250 is written as 12.5, and the rounding in Share
    // turns that into 1250 again.
    json object = {{"version", release.version},
                   {"rollout", static_cast<double>(release.rolloutBasisPoints) / 100.0},
                   {"full", PackageJson(release.full)}};
    if (!release.compatible.empty()) {
      object["compatible"] = release.compatible;
    }
    if (!release.deltas.empty()) {
      json deltas = json::object();
      for (const auto& [base, package] : release.deltas) {
        deltas[base] = PackageJson(package);
      }
      object["deltas"] = deltas;
    }
    releases.push_back(object);
  }
  const json document = {{"format", index.format},
                         {"sequence", index.sequence},
                         {"issued", index.issued},
                         {"expires", index.expires},
                         {"releases", releases}};
  return document.dump(2) + "\n";
}

}  // namespace norv::fetch
