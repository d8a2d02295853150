#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tessaly/security/sec_item.h"
#include "tessaly/security/sec_key.h"

namespace tessaly::security {
namespace {

namespace fs = std::filesystem;

// The user's key store of this test program lives under a temporary XDG_DATA_HOME, set before any test runs.
class TemporaryDataHome : public ::testing::Environment {
 public:
  TemporaryDataHome() {
    std::string pattern = (fs::temp_directory_path() / "tessaly-keys.XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~TemporaryDataHome() override { fs::remove_all(root); }
  fs::path root;
};
TemporaryDataHome* const dataHome =
    static_cast<TemporaryDataHome*>(::testing::AddGlobalTestEnvironment(new TemporaryDataHome));

Bytes tag(std::string_view text) { return Bytes(text.begin(), text.end()); }

SecDictionary keyQuery(const Bytes& applicationTag) {
  return {{std::string(kSecClass), SecValue(kSecClassKey)},
          {std::string(kSecAttrKeyClass), SecValue(kSecAttrKeyClassPrivate)},
          {std::string(kSecAttrApplicationTag), SecValue(applicationTag)},
          {std::string(kSecReturnRef), SecValue(true)}};
}

SecDictionary keyParameters(const Bytes& applicationTag, bool permanent = true) {
  SecDictionary privateAttributes{{std::string(kSecAttrIsPermanent), SecValue(permanent)},
                                  {std::string(kSecAttrApplicationTag), SecValue(applicationTag)}};
  return {{std::string(kSecAttrKeyType), SecValue(kSecAttrKeyTypeECSECPrimeRandom)},
          {std::string(kSecAttrKeySizeInBits), SecValue(256)},
          {std::string(kSecAttrTokenID), SecValue(kSecAttrTokenIDSecureEnclave)},
          {std::string(kSecPrivateKeyAttrs), SecValue(privateAttributes)}};
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

fs::path onlyFileIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files.front();
}

TEST(SoftwareKeyStore, KeepsEachTagsKeyPrivateToItsOwnerAndFindsItAgain) {
  const fs::path folder = dataHome->root / "store-a" / "keys";
  SoftwareKeyStore store(folder);
  std::optional<Error> error;
  SecKeyRef made = store.createKey(tag("alpha"), nullptr, &error);
  ASSERT_TRUE(made) << (error ? describe(*error) : "");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dataHome->root / "store-a"), 0700u);
  const fs::path file = onlyFileIn(folder);
  EXPECT_EQ(modeOf(file), 0600u);

  SecItemResult result;
  ASSERT_EQ(store.copyMatching(keyQuery(tag("alpha")), &result), errSecSuccess);
  SecKeyRef found = std::get<SecKeyRef>(result);
  // The key found is the key made: what one encrypts for, the other decrypts.
  std::optional<Bytes> sealed = SecKeyCreateEncryptedData(SecKeyCopyPublicKey(made),
                                                          kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM,
                                                          tag("secret"), &error);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(SecKeyCreateDecryptedData(found, kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM, *sealed, &error),
            tag("secret"));

  EXPECT_EQ(store.copyMatching(keyQuery(tag("beta")), &result), errSecItemNotFound);
  SecDictionary publicClass = keyQuery(tag("alpha"));
  publicClass.insert_or_assign(std::string(kSecAttrKeyClass), SecValue(kSecAttrKeyClassPublic));
  EXPECT_EQ(store.copyMatching(publicClass, &result), errSecItemNotFound);
  EXPECT_EQ(store.remove(publicClass), errSecItemNotFound);
  SecDictionary otherToken = keyQuery(tag("alpha"));
  otherToken.insert_or_assign(std::string(kSecAttrTokenID), SecValue("com.example.token"));
  EXPECT_EQ(store.copyMatching(otherToken, &result), errSecItemNotFound);

  EXPECT_EQ(store.remove(keyQuery(tag("alpha"))), errSecSuccess);
  EXPECT_EQ(store.remove(keyQuery(tag("alpha"))), errSecItemNotFound);
  EXPECT_EQ(store.copyMatching(keyQuery(tag("alpha")), &result), errSecItemNotFound);
}

TEST(SoftwareKeyStore, NeverHandsOutKeyMaterial) {
  SoftwareKeyStore store(dataHome->root / "store-b");
  std::optional<Error> error;
  SecKeyRef key = store.createKey(tag("alpha"), nullptr, &error);
  ASSERT_TRUE(key);
  EXPECT_FALSE(SecKeyCopyExternalRepresentation(key, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, errSecParam);
  SecDictionary withData = keyQuery(tag("alpha"));
  withData.insert_or_assign(std::string(kSecReturnData), SecValue(true));
  SecItemResult result;
  EXPECT_EQ(store.copyMatching(withData, &result), errSecParam);
  // The public half can be exported and imported again.
  std::optional<Bytes> publicData = SecKeyCopyExternalRepresentation(SecKeyCopyPublicKey(key), &error);
  ASSERT_TRUE(publicData);
  EXPECT_EQ(publicData->size(), 65u);
  EXPECT_TRUE(SecKeyCreateWithPublicData(*publicData, &error));
  EXPECT_FALSE(SecKeyCreateWithPublicData(Bytes(publicData->begin(), publicData->end() - 1), &error));
}

TEST(SoftwareKeyStore, UnreadableKeyFilesAreDecodeErrorsAndLoosePermissionsAreTightened) {
  const fs::path folder = dataHome->root / "store-c";
  SoftwareKeyStore store(folder);
  std::optional<Error> error;
  ASSERT_TRUE(store.createKey(tag("alpha"), nullptr, &error));
  const fs::path file = onlyFileIn(folder);
  ::chmod(file.c_str(), 0644);
  SecItemResult result;
  EXPECT_EQ(store.copyMatching(keyQuery(tag("alpha")), &result), errSecSuccess);
  EXPECT_EQ(modeOf(file), 0600u);

  std::ofstream(file, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(store.copyMatching(keyQuery(tag("alpha")), &result), errSecDecode);
  // Making a new key for the tag replaces the unreadable one.
  ASSERT_TRUE(store.createKey(tag("alpha"), nullptr, &error));
  EXPECT_EQ(store.copyMatching(keyQuery(tag("alpha")), &result), errSecSuccess);

  SecDictionary noTag = keyQuery(tag("alpha"));
  noTag.erase(std::string(kSecAttrApplicationTag));
  EXPECT_EQ(store.copyMatching(noTag, &result), errSecParam);
}

TEST(SoftwareKeyStore, AFolderThatCannotBeMadeIsAnIoError) {
  const fs::path blocker = dataHome->root / "blocker";
  std::ofstream(blocker) << "a file where the folder should be";
  SoftwareKeyStore store(blocker / "keys");
  std::optional<Error> error;
  EXPECT_FALSE(store.createKey(tag("alpha"), nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, foundation::kNSOSStatusErrorDomain);
  EXPECT_EQ(error->code, errSecIO);
}

TEST(SecKeyFunctions, PermanentKeysGoToTheUsersStoreAndTheItemFunctionsReachThem) {
  std::optional<Error> error;
  SecKeyRef key = SecKeyCreateRandomKey(keyParameters(tag("user-key")), &error);
  ASSERT_TRUE(key) << (error ? describe(*error) : "");
  EXPECT_TRUE(fs::is_directory(dataHome->root / "tessaly" / "enclave-keys"));
  SecItemResult result;
  EXPECT_EQ(SecItemCopyMatching(keyQuery(tag("user-key")), &result), errSecSuccess);
  EXPECT_EQ(SecItemDelete(keyQuery(tag("user-key"))), errSecSuccess);
  EXPECT_EQ(SecItemDelete(keyQuery(tag("user-key"))), errSecItemNotFound);
  EXPECT_EQ(SecItemAdd(keyQuery(tag("user-key")), nullptr), errSecUnimplemented);

  // A key that is not permanent stays out of the store.
  ASSERT_TRUE(SecKeyCreateRandomKey(keyParameters(tag("passing"), false), &error));
  EXPECT_EQ(SecItemCopyMatching(keyQuery(tag("passing")), &result), errSecItemNotFound);
}

TEST(SecKeyFunctions, UnsupportedRequestsFailWithParameterErrors) {
  std::optional<Error> error;
  SecDictionary rsa = keyParameters(tag("x"));
  rsa.insert_or_assign(std::string(kSecAttrKeyType), SecValue("42"));
  EXPECT_FALSE(SecKeyCreateRandomKey(rsa, &error));
  EXPECT_EQ(error->code, errSecParam);
  SecDictionary big = keyParameters(tag("x"));
  big.insert_or_assign(std::string(kSecAttrKeySizeInBits), SecValue(384));
  EXPECT_FALSE(SecKeyCreateRandomKey(big, &error));
  SecDictionary untagged = keyParameters(tag("x"));
  untagged.insert_or_assign(std::string(kSecPrivateKeyAttrs),
                            SecValue(SecDictionary{{std::string(kSecAttrIsPermanent), SecValue(true)}}));
  EXPECT_FALSE(SecKeyCreateRandomKey(untagged, &error));

  EXPECT_TRUE(SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
                                              kSecAccessControlPrivateKeyUsage, &error));
  EXPECT_FALSE(SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
                                               kSecAccessControlPrivateKeyUsage | 1, &error));
  EXPECT_FALSE(SecAccessControlCreateWithFlags("never", kSecAccessControlPrivateKeyUsage, &error));
  EXPECT_EQ(error->domain, foundation::kNSOSStatusErrorDomain);
}

TEST(SecKeyFunctions, EachHalfDoesOnlyItsOwnOperation) {
  std::optional<Error> error;
  SecKeyRef privateKey = SecKeyCreateRandomKey(keyParameters(tag("halves"), false), &error);
  SecKeyRef publicKey = SecKeyCopyPublicKey(privateKey);
  ASSERT_TRUE(privateKey && publicKey);
  const auto ecies = kSecKeyAlgorithmECIESEncryptionCofactorX963SHA256AESGCM;
  EXPECT_TRUE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeEncrypt, ecies));
  EXPECT_TRUE(SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeDecrypt, ecies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeEncrypt, ecies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeDecrypt, ecies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeSign, ecies));
  EXPECT_FALSE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeEncrypt,
                                          "algid:encrypt:ECIES:ECDHC:KDFX963:SHA256:AESGCM-KDFIV"));
  EXPECT_FALSE(SecKeyCreateEncryptedData(privateKey, ecies, tag("x"), &error));
  EXPECT_FALSE(error) << "a refused operation carries no error";
  std::optional<Bytes> sealed = SecKeyCreateEncryptedData(publicKey, ecies, {}, &error);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(SecKeyCreateDecryptedData(publicKey, ecies, *sealed, &error));
  EXPECT_EQ(SecKeyCreateDecryptedData(privateKey, ecies, *sealed, &error), Bytes{});
}

}  // namespace
}  // namespace tessaly::security
