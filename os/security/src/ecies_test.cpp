#include "tessaly/security/ecies.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace tessaly::security::ecies {
namespace {

// A vector computed outside this code base (Python's `cryptography`: ECDH on P-256, X963KDF with SHA-256 and
// the ephemeral public key as shared info, 16-byte key, AESGCM with a 16-byte all-zero nonce), from the
// recipient and ephemeral private keys below.
constexpr const char* kRecipientPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFX\n"
    "Z7HWk05Qw9s26JsSe4piKxIPZyGhRANCAARg/tS6JVqdMclh63TGNW1owEm4kjth\n"
    "+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kEphemeralPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgUZtCPXFfi1gfT6ju\n"
    "WfR3GltEyBMLTj6sylSlbdpytGShRANCAAQcy+kcB1/H9PAzv6JI24/M01Zd6Uu/\n"
    "sS88Wf9GwnG/g85AFMaIEfmiGh/bLA5hE+Btt8qTt0BOeNx8zVyomkyp\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kPlaintext = "Tessaly known answer: ECIES cofactor X9.63 SHA-256 AES-GCM";
constexpr const char* kExpectedHex =
    "041ccbe91c075fc7f4f033bfa248db8fccd3565de94bbfb12f3c59ff46c271bf83ce4014c68811f9a21a1fdb2c0e6113e06db7ca93b7404e"
    "78dc7ccd5ca89a4ca9c2206a03bac55017a31d89fe11e2f062f17bd1858a433f989f4ae34237b065194a606e9d1c743bd7a7af6912764a6ee"
    "04bea63734131aeff2559a812f5457a2f5bf99e426e051818016f";
constexpr const char* kExpectedEmptyHex =
    "041ccbe91c075fc7f4f033bfa248db8fccd3565de94bbfb12f3c59ff46c271bf83ce4014c68811f9a21a1fdb2c0e6113e06db7ca93b7404e"
    "78dc7ccd5ca89a4ca958c194037f8b75df0bf1585e0698a480";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey loadPem(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Pkey(key);
}

Pkey generate() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Ecies, MatchesTheIndependentlyComputedVectorBothWays) {
  Pkey recipient = loadPem(kRecipientPem);
  Pkey ephemeral = loadPem(kEphemeralPem);
  ASSERT_TRUE(recipient && ephemeral);

  const Bytes expected = fromHex(kExpectedHex);
  EXPECT_EQ(encryptWithEphemeral(recipient.get(), ephemeral.get(), bytesOf(kPlaintext)), expected);
  EXPECT_EQ(decrypt(recipient.get(), expected), bytesOf(kPlaintext));

  const Bytes expectedEmpty = fromHex(kExpectedEmptyHex);
  EXPECT_EQ(encryptWithEphemeral(recipient.get(), ephemeral.get(), {}), expectedEmpty);
  EXPECT_EQ(decrypt(recipient.get(), expectedEmpty), Bytes{});
}

TEST(Ecies, EveryAlteredOrForeignCiphertextIsRefused) {
  Pkey recipient = loadPem(kRecipientPem);
  const Bytes good = fromHex(kExpectedHex);
  // One flipped bit in the ephemeral key, the body or the tag.
  for (std::size_t position :
       {std::size_t{1}, std::size_t{40}, kPublicKeySize, good.size() - kTagSize - 1, good.size() - 1}) {
    Bytes bad = good;
    bad[position] ^= 0x01;
    EXPECT_FALSE(decrypt(recipient.get(), bad)) << "bit flipped at " << position;
  }
  EXPECT_FALSE(decrypt(recipient.get(), Bytes(good.begin(), good.end() - 1)));
  EXPECT_FALSE(decrypt(recipient.get(), Bytes(good.begin(), good.begin() + kPublicKeySize + kTagSize - 1)));
  EXPECT_FALSE(decrypt(recipient.get(), {}));
  Bytes compressed = good;
  compressed[0] = 0x02;
  EXPECT_FALSE(decrypt(recipient.get(), compressed));
  Bytes offCurve = good;
  offCurve[kPublicKeySize - 1] ^= 0x01;  // y no longer matches x
  EXPECT_FALSE(decrypt(recipient.get(), offCurve));
  Pkey stranger = generate();
  EXPECT_FALSE(decrypt(stranger.get(), good));
}

TEST(Ecies, OnlyP256KeysAreAccepted) {
  Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  Pkey recipient = generate();
  EXPECT_FALSE(encrypt(other.get(), bytesOf("x")));
  EXPECT_FALSE(encryptWithEphemeral(recipient.get(), other.get(), bytesOf("x")));
  EXPECT_FALSE(encrypt(nullptr, bytesOf("x")));
  EXPECT_EQ(decodePublicKey(Bytes(kPublicKeySize, 0)), nullptr);
}

}  // namespace
}  // namespace tessaly::security::ecies
