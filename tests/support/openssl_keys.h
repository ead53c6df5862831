#pragma once

#include <cstdlib>
#include <string>

// Key pairs made with the openssl command line, as a device maker makes
// them, in a folder of the test's choosing (never the machine's /tmp).
namespace norv::test {

struct KeyKind {
  const char* name;     // file stem: "ed25519", "p256", ...
  const char* genpkey;  // arguments of openssl genpkey
};

inline constexpr KeyKind kEd25519 = {"ed25519", "-algorithm ed25519"};
inline constexpr KeyKind kP256 = {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"};
inline constexpr KeyKind kP384 = {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"};
inline constexpr KeyKind kRsa3072 = {"rsa3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072"};
inline constexpr KeyKind kRsa2048 = {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"};

// Makes folder/STEM.key (private) and folder/STEM.pub.pem (public) unless
// they exist. Test processes run in parallel and share the folder: the pair
// is made under a lock, so no process reads a half-written key or a public
// key of another pair. False when openssl failed.
[[nodiscard]] inline bool MakeKeyPair(const std::string& folder, const KeyKind& kind, const std::string& stem) {
  const std::string key = folder + "/" + stem + ".key";
  const std::string pub = folder + "/" + stem + ".pub.pem";
  const std::string make = "[ -s '" + key + "' ] && [ -s '" + pub + "' ] || { openssl genpkey " + kind.genpkey +
                           " -out '" + key + "' && openssl pkey -in '" + key + "' -pubout -out '" + pub + "'; }";
  const std::string command = "flock '" + folder + "/.keys.lock' sh -c \"" + make + "\" >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline std::string PrivateKeyPath(const std::string& folder, const std::string& stem) {
  return folder + "/" + stem + ".key";
}
inline std::string PublicKeyPath(const std::string& folder, const std::string& stem) {
  return folder + "/" + stem + ".pub.pem";
}

}  // namespace norv::test
