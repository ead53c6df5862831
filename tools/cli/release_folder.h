#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fetch/release_index.h"
#include "signature/key_ring.h"
#include "signature/signer.h"

// A fleet's release folder: packages, index.json and index.json.sig, ready
// to copy as it is to any static HTTPS host (docs/fleet.md).
namespace norv::tools {

// What a built package tells about itself for the index.
struct PublishedPackage {
  std::string path;
  std::string name;      // its file name in the folder
  uint64_t version = 0;  // the signed version
  uint64_t size = 0;     // the whole file, block included
  std::string sha256;    // of the whole file
  bool delta = false;
  std::string stateDigest;  // the state it produces, when its database records it
  std::string baseDigest;   // a delta's: the state it needs, when recorded
};

// Reads a signed package: valid, a signed version of 1 or more, and a
// database that tells full from delta. package is written only on success.
[[nodiscard]] bool ReadPublishedPackage(const std::string& path, PublishedPackage& package, std::string& error);

// The folder's index when it has one and its signature verifies with ring;
// an empty index (sequence 0) when the folder has none.
[[nodiscard]] bool ReadFolderIndex(const std::string& dir, const signature::KeyRing& ring, fetch::ReleaseIndex& index,
                                   std::string& error);

// Copies the packages into dir and enters them into index (a delta needs
// its release's full package, now or from before).
[[nodiscard]] bool AddPackages(const std::string& dir, const std::vector<PublishedPackage>& packages,
                               const std::optional<uint32_t>& rollout, const std::string& compatible,
                               fetch::ReleaseIndex& index, std::string& error);

// Writes index.json.sig, then index.json, each replaced atomically.
[[nodiscard]] bool WriteSignedIndex(const std::string& dir, const std::string& text,
                                    const std::vector<uint8_t>& signatureFile, std::string& error);

// Raises the sequence, sets the issue time to now and the expiry; the
// index's text.
[[nodiscard]] std::string StampIndex(fetch::ReleaseIndex& index, int64_t now, uint64_t expiresDays);

// Signing in two steps, for a key kept elsewhere: the new index waits in
// DIR/index.json.next, message is what key's holder signs (Ed25519 as it
// is, ECDSA and RSA-PSS its SHA-256); then the raw signature in
// signaturePath is checked against it and the index goes live with it.
[[nodiscard]] bool StageFolderIndex(const std::string& dir, const signature::PublicKey& key, const std::string& text,
                                    std::vector<uint8_t>& message, std::string& error);
[[nodiscard]] bool AttachFolderSignature(const std::string& dir, const signature::PublicKey& key,
                                         const std::string& signaturePath, std::string& error);

// Checks the folder as a device would: the signature with ring, the index,
// and every package it names by file name present with its size and SHA-256.
// summary says what it holds.
[[nodiscard]] bool VerifyFolder(const std::string& dir, const signature::KeyRing& ring, std::string& summary,
                                std::string& error);

}  // namespace norv::tools
