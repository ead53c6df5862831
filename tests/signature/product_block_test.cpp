// The product a package is built for: signed in a block of format 2, while
// a statement without one stays a format 1 block that devices of before
// accept; an altered product never verifies; and the device's comparison.
#include <fcntl.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/fdio.h"
#include "signature/block_format.h"
#include "signature/compatibility.h"
#include "signature/package_check.h"
#include "tests/signature/signature_fixture.h"

namespace norv::test {
namespace {

// Signs packages in a scratch folder and reads them back, to pin down how a product travels from
// the signer to the device. The fixture's tests make a package, sign it with a product under one
// of the suite's key pairs and hand the file to Check, which digests it and checks the block
// against a ring of just that key. The damage test rewrites the signed file between those two
// steps, and the refusal test compares the file before and after signing. The CompatibilityTest
// cases work on strings alone, so they use no fixture.
class ProductBlockTest : public SignatureTest {
 public:
  // The device's check of the package at path against the key stem.
  bool Check(const std::string& package, const std::string& stem, signature::Statement& statement,
             std::string& reason) {
    const io::UniqueFd fd = io::Open(package, O_RDONLY);
    uint8_t digest[signature::kSha256Size];
    const uint64_t end = EndOf(package);
    // Cleared so that a package that cannot be opened or digested returns false with an empty
    // reason. A test that expects a particular refusal text then cannot pass on such a failure.
    reason.clear();
    return fd.Valid() && signature::DigestPackage(fd.Get(), end, digest) &&
           signature::CheckSignedPackage(fd.Get(), end, digest, Ring({stem}), 0, statement, reason);
  }
};

TEST_F(ProductBlockTest, BothFormatsRoundTripAndVerify) {
  struct Case {
    const char* stem;
    std::string product;
    uint16_t format;
  };
  // The last case fills the product to its size limit with '~' (0x7e), the highest printable ASCII
  // character; the comma in another shows that a product may hold one.
  const Case cases[] = {
      {"ed25519", "", 1},
      {"p256", "", 1},
      {"ed25519", "acme,board-a", 2},
      {"rsa3072", "x", 2},
      {"p256", std::string(signature::kMaxCompatibleSize, '~'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stem) + " '" + c.product + "'");
    const std::string package = MakePackage("ud1");
    SignPackage(package, KeysDir(), c.stem, 7, c.product);
    const io::UniqueFd fd = io::Open(package, O_RDONLY);
    uint64_t offset = 0;
    signature::SignatureBlock block;
    // Asserted, not expected, because offset indexes the file's bytes below and means nothing
    // unless a block was found.
    ASSERT_EQ(signature::ReadBlockAtEnd(fd.Get(), FileContent(package).size(), offset, block),
              signature::BlockSearch::kFound);
    EXPECT_EQ(offset, EndOf(package));
    EXPECT_EQ(block.statement.compatible, c.product);
    EXPECT_EQ(signature::BlockFormatVersion(block.statement), c.format);
    EXPECT_EQ(FileContent(package)[offset + 9], static_cast<char>(c.format));  // the format field, big-endian
    signature::Statement statement;
    std::string reason;
    EXPECT_TRUE(Check(package, c.stem, statement, reason)) << reason;
    EXPECT_EQ(statement.compatible, c.product);
    EXPECT_EQ(statement.version, 7u);
  }
}

// What a device of before does with format 2, and a product changed after
// signing: neither verifies.
TEST_F(ProductBlockTest, AnAlteredProductOrFormatDoesNotVerify) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each edits its
    // own copy of the bytes and returns it.
    std::string (*alter)(std::string bytes, uint64_t blockOffset);
  };
  const Case cases[] = {
      {"another product of the same length",
       [](std::string b, uint64_t) {
         // The block follows the package, so rfind lands on the product in it. Index 6 is the last
         // of the seven characters: "board-a" becomes "board-b" and the stored length still fits.
         b[b.rfind("board-a") + 6] = 'b';
         return b;
       }},
      {"format 2 relabelled 1",
       [](std::string b, uint64_t at) {
         b[at + 9] = 1;
         return b;
       }},
      {"the product's length one short",
       [](std::string b, uint64_t at) {
         // The length follows the fixed statement in big-endian order, so its low byte is the
         // second one: 7 for "board-a", here made 6.
         b[at + 12 + signature::kStatementSize + 1] = 6;
         return b;
       }},
      {"a blank in the product",
       [](std::string b, uint64_t) {
         b[b.rfind("board-a") + 5] = ' ';
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made and signed anew for each case, so that no alteration carries over into the next.
    const std::string package = MakePackage("ud1");
    SignPackage(package, KeysDir(), "ed25519", 0, "board-a");
    ASSERT_TRUE(WriteWholeFile(package, c.alter(FileContent(package), EndOf(package))));
    signature::Statement statement;
    std::string reason;
    EXPECT_FALSE(Check(package, "ed25519", statement, reason));
    EXPECT_EQ(reason, signature::kSignatureDoesNotVerify);
  }
}

TEST_F(ProductBlockTest, SigningRefusesAProductNoDeviceCouldCompare) {
  signature::SigningKey key;
  std::string error;
  // Without a loaded key every signing below could fail for that reason and not for the product.
  ASSERT_TRUE(signature::LoadSigningKey(PrivateKeyPath(KeysDir(), "ed25519"), std::nullopt, key, error)) << error;
  const std::string package = MakePackage("ud1");
  const std::string before = FileContent(package);
  for (const std::string& product : {std::string("a b"), std::string("tab\t"), std::string(129, 'x')}) {
    SCOPED_TRACE(product);
    EXPECT_FALSE(signature::SignPackageFile(package, EndOf(package), key, 0, product, error));
    // A refusal must come before anything is written: the package stays unsigned, byte for byte,
    // which also gives the next product the same starting point.
    EXPECT_EQ(FileContent(package), before);
  }
}

TEST(CompatibilityTest, APackageInstallsOnlyWhereItsProductIsTheDevicesOwn) {
  struct Case {
    std::optional<std::string> device;
    std::string package;
    const char* reason;  // nullptr: accepted
  };
  // A device that names no product accepts any package, while one that does wants an exact match:
  // a package without a product and one differing only in case are both refused.
  const Case cases[] = {
      {std::nullopt, "", nullptr},
      {std::nullopt, "board-a", nullptr},
      {"board-a", "board-a", nullptr},
      {"board-a", "board-b", "not compatible: built for board-b, this device is board-a"},
      {"board-a", "", "not compatible: built for no product, this device is board-a"},
      {"board-a", "Board-a", "not compatible: built for Board-a, this device is board-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.value_or("(none)") + " / " + c.package);
    // Preset so that the comparison below also shows that accepting a package leaves the caller's
    // reason alone.
    std::string reason = "untouched";
    EXPECT_EQ(signature::Compatible(c.device, c.package, reason), c.reason == nullptr);
    EXPECT_EQ(reason, c.reason == nullptr ? "untouched" : c.reason);
  }
}

TEST(CompatibilityTest, TheDeviceFileHoldsOneProductAndAtMostOneLineEnd) {
  struct Case {
    const char* content;
    const char* product;  // nullptr: unusable
  };
  // "\r\n" counts as one line end. In "board-a\n\n" a second one remains, which makes the content
  // unusable, as do a blank anywhere and 0x7f, the control character just above '~'.
  const Case cases[] = {
      {"board-a", "board-a"}, {"board-a\n", "board-a"}, {"board-a\r\n", "board-a"},
      {"", nullptr},          {"\n", nullptr},          {"board-a\n\n", nullptr},
      {"board a\n", nullptr}, {" board-a", nullptr},    {"board-\x7f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string product = "untouched";
    EXPECT_EQ(signature::ParseDeviceCompatible(c.content, product), c.product != nullptr);
    EXPECT_EQ(product, c.product == nullptr ? "untouched" : c.product);
  }
}

}  // namespace
}  // namespace norv::test
