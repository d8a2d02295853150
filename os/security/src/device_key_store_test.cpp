#include "tessaly/security/device_key_store.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tessaly/security/item_store.h"
#include "tessaly/testing/key_store.h"

namespace tessaly::security {
namespace {

namespace fs = std::filesystem;
using testing::expectSameKey;
using testing::keyQuery;
using testing::readFile;
using testing::ScratchFolder;
using testing::tagOf;

// A Secret Service that answers every call with one status: locked, missing, ...
class RefusingItemStore : public ItemStore {
 public:
  explicit RefusingItemStore(OSStatus status) : status_(status) {}
  OSStatus copyMatching(const SecDictionary&, SecItemResult*) override { return status_; }
  OSStatus add(const SecDictionary&, SecItemResult*) override { return status_; }
  OSStatus update(const SecDictionary&, const SecDictionary&) override { return status_; }
  OSStatus remove(const SecDictionary&) override { return status_; }

 private:
  OSStatus status_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A private key of another curve (P-384).
constexpr const char* kP384Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAvu+RUXxnGKtzsiKzM\n"
    "sHB/scIqfAQcFNKlbowSmtNMF0f9w4kQb2uusY3wAPlbh/ihZANiAARR9kcZw9QU\n"
    "UF/Oan6S/EBVk4p5za/eWNy5OIoghXz8fw9zLcxTqBVta+MZGn6kCUX/Sq5uqvNo\n"
    "686H2AY38LrKh0FZBQANWEYEa8WHr7X1DoJ1X+mwYC+QxV8tVBPW3kU=\n"
    "-----END PRIVATE KEY-----\n";

TEST(DeviceKeyStore, SealedAndPlainKeysAreKeptPrivateAndFoundAgain) {
  ScratchFolder scratch;
  MemoryItemStore secretService;
  struct Case {
    const char* name;
    ItemStore* wrappingKeys;
    DeviceKeyForm form;
    const char* header;
  } cases[] = {
      {"sealed", &secretService, DeviceKeyForm::sealed, "-----BEGIN TESSALY SEALED PRIVATE KEY-----"},
      {"plain", nullptr, DeviceKeyForm::plain, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch.path() / c.name / "keys";
    DeviceKeyStore store(folder, {nullptr, c.wrappingKeys});
    EXPECT_EQ(store.formOfNewKeys(), c.form);
    std::optional<Error> error;
    SecKeyRef made = store.createKey(tagOf("alpha"), nullptr, &error);
    ASSERT_TRUE(made) << (error ? describe(*error) : "");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    const fs::path file = store.fileFor(tagOf("alpha"));
    EXPECT_EQ(modeOf(file), 0600u);
    const std::string text = readFile(file);
    EXPECT_TRUE(text.starts_with(c.header));
    // A sealed file holds nothing OpenSSL can read as a private key.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* readable = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(readable != nullptr, c.form == DeviceKeyForm::plain);
    EVP_PKEY_free(readable);
    BIO_free(bio);
    DeviceKeyForm form{};
    ASSERT_EQ(store.formOf(tagOf("alpha"), &form), errSecSuccess);
    EXPECT_EQ(form, c.form);
    expectSameKey(store, tagOf("alpha"), made);

    // Asking again for the tag's key gives the same key and leaves its file alone.
    const std::string before = readFile(file);
    SecKeyRef again = store.createKey(tagOf("alpha"), nullptr, &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(readFile(file), before);
    expectSameKey(store, tagOf("alpha"), again);

    SecItemResult result;
    SecDictionary withData = keyQuery(tagOf("alpha"));
    withData.insert_or_assign(std::string(kSecReturnData), SecValue(true));
    EXPECT_EQ(store.copyMatching(withData, &result), errSecParam) << "key material is never handed out";
    EXPECT_FALSE(SecKeyCopyExternalRepresentation(made, &error));
    EXPECT_EQ(store.copyMatching(keyQuery(tagOf("beta")), &result), errSecItemNotFound);
    EXPECT_EQ(store.remove(keyQuery(tagOf("alpha"))), errSecSuccess);
    EXPECT_EQ(store.remove(keyQuery(tagOf("alpha"))), errSecItemNotFound);
    EXPECT_EQ(store.copyMatching(keyQuery(tagOf("alpha")), &result), errSecItemNotFound);
  }
  EXPECT_EQ(secretService.size(), 0u) << "deleting a sealed key deletes its wrapping key";
}

// Each way a key file can be there and unusable: reading it is an error, making the tag's key is the same
// error, and the file stays exactly as it was.
TEST(DeviceKeyStore, AKeyThatCannotBeUsedIsAnErrorAndIsNeverReplaced) {
  ScratchFolder scratch;
  MemoryItemStore secretService;
  RefusingItemStore lockedKeyring(errSecInteractionNotAllowed);
  const fs::path folder = scratch.path() / "keys";
  DeviceKeyStore sealing(folder, {nullptr, &secretService});
  DeviceKeyStore plain(folder, {nullptr, nullptr});
  DeviceKeyStore locked(folder, {nullptr, &lockedKeyring});
  const Bytes tag = tagOf("com.example.damaged");
  const fs::path file = sealing.fileFor(tag);
  auto make = [&](DeviceKeyStore& store, const Bytes& forTag) {
    std::optional<Error> error;
    ASSERT_TRUE(store.createKey(forTag, nullptr, &error)) << (error ? describe(*error) : "");
  };
  using tessaly::testing::writeFile;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    DeviceKeyStore* reader;
    OSStatus expected;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [&] {
         make(plain, tag);
         fs::resize_file(file, fs::file_size(file) / 2);
       },
       &plain, errSecDecode},
      {"empty", [&] { writeFile(file, ""); }, &plain, errSecDecode},
      {"not a key", [&] { writeFile(file, "not a key at all\n"); }, &plain, errSecDecode},
      {"a key of another curve", [&] { writeFile(file, kP384Pem); }, &plain, errSecDecode},
      {"too large", [&] { writeFile(file, std::string(100 * 1024, 'A')); }, &plain, errSecDecode},
      {"a folder", [&] { fs::create_directories(file); }, &plain, errSecIO},
      {"a file where the key folder should be", [&] { writeFile(folder, "not a folder"); }, &plain, errSecIO},
      {"a link",
       [&] {
         make(plain, tagOf("elsewhere"));
         fs::create_symlink(plain.fileFor(tagOf("elsewhere")), file);
       },
       &plain, errSecIO},
      {"another user's",
       [&] {
         make(plain, tag);
         ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
       },
       &plain, errSecIO, true},
      {"sealed, wrapping key gone",
       [&] {
         make(sealing, tag);
         SecDictionary all{{std::string(kSecClass), SecValue(kSecClassGenericPassword)}};
         ASSERT_EQ(secretService.remove(all), errSecSuccess);
       },
       &sealing, errSecDecode},
      {"sealed for another tag",
       [&] {
         make(sealing, tagOf("other"));
         fs::copy_file(sealing.fileFor(tagOf("other")), file);
       },
       &sealing, errSecDecode},
      {"sealed and altered",
       [&] {
         make(sealing, tag);
         std::string text = readFile(file);
         text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
         writeFile(file, text);
       },
       &sealing, errSecDecode},
      {"sealed, no Secret Service", [&] { make(sealing, tag); }, &plain, errSecNotAvailable},
      {"sealed, keyring locked", [&] { make(sealing, tag); }, &locked, errSecInteractionNotAllowed},
      {"a TPM's key without a TPM",
       [&] {
         writeFile(
             file,
             "-----BEGIN TSS2 PRIVATE KEY-----\nMIHwBgZngQUKAQOgAwEBAQIEQAAAAQ==\n-----END TSS2 PRIVATE KEY-----\n");
       },
       &plain, errSecNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a file to another user\n";
      continue;
    }
    fs::remove_all(folder);
    c.spoil();
    if (::testing::Test::HasFatalFailure()) return;
    const bool isFolder = fs::is_directory(file);
    const bool isLink = fs::is_symlink(file);
    const std::string before = isFolder ? "" : readFile(file);

    SecItemResult result;
    EXPECT_EQ(c.reader->copyMatching(keyQuery(tag), &result), c.expected);
    std::optional<Error> error;
    EXPECT_FALSE(c.reader->createKey(tag, nullptr, &error)) << "a key was made over an existing file";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.expected);
    EXPECT_EQ(error->domain, foundation::kNSOSStatusErrorDomain);
    EXPECT_EQ(fs::is_directory(fs::symlink_status(file)), isFolder);
    EXPECT_EQ(fs::is_symlink(file), isLink);
    if (!isFolder) { EXPECT_EQ(readFile(file), before) << "the file was changed"; }
  }
}

TEST(DeviceKeyStore, WithoutASecretServiceKeysArePlainAndTheLogSaysSo) {
  ScratchFolder scratch;
  RefusingItemStore noService(errSecNotAvailable);
  DeviceKeyStore store(scratch.path(), {nullptr, &noService});
  ::setenv("TESSALY_LOG", "stderr", 1);
  ::testing::internal::CaptureStderr();
  std::optional<Error> error;
  SecKeyRef key = store.createKey(tagOf("alpha"), nullptr, &error);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TESSALY_LOG");
  ASSERT_TRUE(key);
  EXPECT_TRUE(readFile(store.fileFor(tagOf("alpha"))).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(log.find("UNPROTECTED"), std::string::npos) << log;
  EXPECT_NE(log.find(store.fileFor(tagOf("alpha")).string()), std::string::npos) << log;

  // A Secret Service that is there but locked is no reason to keep a key in the clear: nothing is made.
  RefusingItemStore lockedKeyring(errSecInteractionNotAllowed);
  DeviceKeyStore locked(scratch.path() / "locked", {nullptr, &lockedKeyring});
  EXPECT_FALSE(locked.createKey(tagOf("alpha"), nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, errSecInteractionNotAllowed);
  EXPECT_FALSE(fs::exists(locked.fileFor(tagOf("alpha"))));
}

TEST(DeviceKeyStore, ProcessesRacingToMakeOneTagsKeyAllGetTheSameKey) {
  ScratchFolder scratch;
  constexpr int kProcesses = 6;
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      (void)::read(start[0], &go, 1);  // everyone starts when the pipe closes
      DeviceKeyStore store(scratch.path(), {nullptr, nullptr});
      std::optional<Error> error;
      SecKeyRef key = store.createKey(tagOf("contested"), nullptr, &error);
      std::optional<Bytes> publicKey =
          key ? SecKeyCopyExternalRepresentation(SecKeyCopyPublicKey(key), &error) : std::nullopt;
      Bytes line = publicKey ? *publicKey : Bytes(65, 0);
      (void)::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  std::vector<Bytes> keys;
  Bytes one(65);
  while (::read(results[0], one.data(), one.size()) == static_cast<ssize_t>(one.size())) keys.push_back(one);
  ::close(results[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kProcesses));
  for (const Bytes& key : keys) {
    EXPECT_NE(key, Bytes(65, 0)) << "a process got no key";
    EXPECT_EQ(key, keys.front()) << "two processes made different keys for one tag";
  }
  testing::onlyFileIn(scratch.path());  // nothing but the key file is left behind
}

}  // namespace
}  // namespace tessaly::security
