#include "tessaly/security/device_key_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "key_file.h"
#include "sealed_key.h"
#include "sec_key_impl.h"
#include "tessaly/foundation/user_folders.h"
#include "tessaly/os/log.h"
#include "tessaly/security/ecies.h"

namespace tessaly::security {
namespace {

constexpr std::string_view kLogSubsystem = "com.tessaly.platform";
constexpr std::string_view kLogCategory = "device-keys";
constexpr std::string_view kPlainHeader = "-----BEGIN PRIVATE KEY-----";

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Bytes and texts wiped when they go out of scope.
struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

const SecValue* find(const SecDictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

bool isTrue(const SecValue* value) {
  if (value == nullptr) return false;
  if (const bool* b = value->boolean()) return *b;
  if (const std::int64_t* i = value->integer()) return *i != 0;
  return false;
}

// Reads the query rules shared by search and delete: the tag, and whether the query can match a stored key.
OSStatus readQuery(const SecDictionary& query, Bytes* tag, bool* canMatch) {
  const SecValue* tagValue = find(query, kSecAttrApplicationTag);
  if (tagValue == nullptr || tagValue->data() == nullptr) return errSecParam;
  *tag = *tagValue->data();
  *canMatch = true;
  if (const SecValue* keyClass = find(query, kSecAttrKeyClass)) {
    if (keyClass->text() == nullptr) return errSecParam;
    *canMatch = *keyClass->text() == kSecAttrKeyClassPrivate;
  }
  if (const SecValue* token = find(query, kSecAttrTokenID)) {
    if (token->text() == nullptr) return errSecParam;
    *canMatch = *canMatch && *token->text() == kSecAttrTokenIDSecureEnclave;
  }
  return errSecSuccess;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 0xF]);
  }
  return text;
}

std::string hexDigest(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::string printableTag(const Bytes& tag) {
  std::string text(tag.begin(), tag.end());
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

SecDictionary wrappingKeyQuery(const std::string& id) {
  return {{std::string(kSecClass), SecValue(kSecClassGenericPassword)},
          {std::string(kSecAttrService), SecValue(kWrappingKeyService)},
          {std::string(kSecAttrAccount), SecValue(id)}};
}

// A PEM private key in the clear (the plain form, and the inside of a sealed one in DER).
EVP_PKEY* readPlainKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  return key;
}

EVP_PKEY* readDerKey(const Bytes& der) {
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  return key;
}

std::optional<std::string> plainPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  char* pem = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &pem);
  std::string text(pem, static_cast<std::size_t>(length));
  OPENSSL_cleanse(pem, static_cast<std::size_t>(length));
  return text;
}

std::optional<Bytes> derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return std::nullopt;
  Bytes bytes(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return bytes;
}

void logLine(oslog::Level level, const std::string& message) {
  oslog::write(level, kLogSubsystem, kLogCategory, message);
}

DeviceKeyStore::Keepers machineKeepers() {
  DeviceKeyStore::Keepers keepers;
  keepers.wrappingKeys = &systemPasswordStore();
  if (Tpm::machineTcti()) {
    std::string why;
    keepers.tpm = Tpm::open(&why);
    if (!keepers.tpm)
      logLine(oslog::Level::error, "The TPM cannot be used (" + why + "); device keys are made in software.");
  }
  return keepers;
}

}  // namespace

std::string_view nameOf(DeviceKeyForm form) noexcept {
  switch (form) {
    case DeviceKeyForm::tpm:
      return "tpm";
    case DeviceKeyForm::sealed:
      return "sealed";
    case DeviceKeyForm::plain:
      return "plain";
  }
  return "plain";
}

std::optional<DeviceKeyForm> deviceKeyFormOf(std::string_view text) noexcept {
  if (isWrappedTpmKey(text)) return DeviceKeyForm::tpm;
  if (sealed::isSealed(text)) return DeviceKeyForm::sealed;
  if (text.starts_with(kPlainHeader)) return DeviceKeyForm::plain;
  return std::nullopt;
}

// A key just made, with what it takes to put it in its file (or undo it).
struct DeviceKeyStore::Made {
  DeviceKeyForm form = DeviceKeyForm::plain;
  SecKeyRef key;
  Secret text;
  std::optional<std::string> wrappingKeyId;
};

DeviceKeyStore::DeviceKeyStore(std::filesystem::path folder, Keepers keepers)
    : folder_(std::move(folder)), keepers_(std::move(keepers)) {}

DeviceKeyStore& DeviceKeyStore::shared() {
  // Never destroyed: keys made by the TPM may still be in use while the process ends.
  static DeviceKeyStore* const store =
      new DeviceKeyStore(foundation::userDataDirectory() / "tessaly" / "enclave-keys", machineKeepers());
  return *store;
}

DeviceKeyForm DeviceKeyStore::formOfNewKeys() const noexcept {
  if (keepers_.tpm) return DeviceKeyForm::tpm;
  return keepers_.wrappingKeys != nullptr ? DeviceKeyForm::sealed : DeviceKeyForm::plain;
}

std::filesystem::path DeviceKeyStore::fileFor(const Bytes& tag) const { return folder_ / (hexDigest(tag) + ".key"); }

OSStatus DeviceKeyStore::load(const Bytes& tag, SecKeyRef* key, std::string* problem) {
  const std::filesystem::path file = fileFor(tag);
  keyfile::Contents contents = keyfile::read(file);
  Secret text{std::move(contents.text)};
  if (contents.status != errSecSuccess) {
    *problem = std::move(contents.problem);
    return contents.status;
  }
  const std::optional<DeviceKeyForm> form = deviceKeyFormOf(text.text);
  if (!form) {
    *problem = file.string() + " holds no key";
    return errSecDecode;
  }
  PkeyPtr loaded;
  std::shared_ptr<const Tpm> tpm;
  std::unique_lock<std::mutex> tpmLock;
  switch (*form) {
    case DeviceKeyForm::tpm:
      if (!keepers_.tpm) {
        *problem = file.string() + " holds a key of a TPM, and this machine has no TPM in use";
        return errSecNotAvailable;
      }
      tpm = keepers_.tpm;
      tpmLock = tpm->lock();
      loaded.reset(tpm->loadWrapped(text.text));
      if (!loaded) {
        *problem = "the TPM refuses the key in " + file.string() + " (made by another TPM, or altered)";
        return errSecDecode;
      }
      break;
    case DeviceKeyForm::sealed: {
      const std::optional<std::string> id = sealed::wrappingKeyIdOf(text.text);
      if (!id) {
        *problem = file.string() + " is not a readable sealed key";
        return errSecDecode;
      }
      if (keepers_.wrappingKeys == nullptr) {
        *problem = file.string() + " is sealed by the Secret Service, and there is none";
        return errSecNotAvailable;
      }
      SecDictionary query = wrappingKeyQuery(*id);
      query.insert_or_assign(std::string(kSecReturnData), SecValue(true));
      SecItemResult result;
      const OSStatus status = keepers_.wrappingKeys->copyMatching(query, &result);
      if (status == errSecItemNotFound) {
        *problem = "the wrapping key " + *id + " of " + file.string() + " is gone from the Secret Service";
        return errSecDecode;
      }
      if (status != errSecSuccess) {
        *problem = "the Secret Service does not give the wrapping key of " + file.string() + " (status " +
                   std::to_string(status) + ")";
        return status;
      }
      Bytes* wrappingKey = std::get_if<Bytes>(&result);
      std::optional<Bytes> der = wrappingKey != nullptr ? sealed::unseal(text.text, *wrappingKey, tag) : std::nullopt;
      if (der) {
        loaded.reset(readDerKey(*der));
        OPENSSL_cleanse(der->data(), der->size());
      }
      if (wrappingKey != nullptr) OPENSSL_cleanse(wrappingKey->data(), wrappingKey->size());
      if (!loaded) {
        *problem = "the seal of " + file.string() + " does not open with its wrapping key (altered, or another tag's)";
        return errSecDecode;
      }
      break;
    }
    case DeviceKeyForm::plain:
      loaded.reset(readPlainKey(text.text));
      if (!loaded) {
        *problem = file.string() + " holds no readable private key";
        return errSecDecode;
      }
      break;
  }
  if (!ecies::encodePublicKey(loaded.get())) {
    *problem = file.string() + " holds a key that is not a P-256 key";
    return errSecDecode;
  }
  *key = std::make_shared<const SecKey>(loaded.release(), SecKey::Kind::privateKey, tag, std::move(tpm));
  return errSecSuccess;
}

OSStatus DeviceKeyStore::make(const Bytes& tag, Made* made, std::string* problem) {
  if (keepers_.tpm) {
    std::unique_lock<std::mutex> lock = keepers_.tpm->lock();
    PkeyPtr key(keepers_.tpm->generateKey());
    std::optional<std::string> wrapped = key ? keepers_.tpm->exportWrapped(key.get()) : std::nullopt;
    if (!wrapped) {
      *problem = "the TPM (" + keepers_.tpm->tcti() + ") cannot make a P-256 key";
      return errSecIO;
    }
    made->form = DeviceKeyForm::tpm;
    made->text.text = std::move(*wrapped);
    lock.unlock();
    made->key = std::make_shared<const SecKey>(key.release(), SecKey::Kind::privateKey, tag, keepers_.tpm);
    return errSecSuccess;
  }
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    *problem = "no key could be generated";
    return errSecAllocate;
  }
  made->form = DeviceKeyForm::plain;
  if (keepers_.wrappingKeys != nullptr) {
    Bytes wrappingKey(sealed::kWrappingKeySize);
    std::uint8_t idBytes[16];
    std::optional<Bytes> der = derOf(key.get());
    if (!der || RAND_bytes(wrappingKey.data(), static_cast<int>(wrappingKey.size())) != 1 ||
        RAND_bytes(idBytes, sizeof idBytes) != 1) {
      *problem = "no wrapping key could be made";
      return errSecAllocate;
    }
    const std::string id = hex(idBytes, sizeof idBytes);
    SecDictionary item = wrappingKeyQuery(id);
    item.insert_or_assign(std::string(kSecAttrLabel), SecValue("Tessaly device key seal (" + printableTag(tag) + ")"));
    item.insert_or_assign(std::string(kSecAttrAccessible), SecValue(kSecAttrAccessibleWhenUnlockedThisDeviceOnly));
    item.insert_or_assign(std::string(kSecValueData), SecValue(wrappingKey));
    const OSStatus status = keepers_.wrappingKeys->add(item, nullptr);
    std::optional<std::string> text;
    if (status == errSecSuccess) text = sealed::seal(*der, wrappingKey, id, tag);
    OPENSSL_cleanse(der->data(), der->size());
    OPENSSL_cleanse(wrappingKey.data(), wrappingKey.size());
    if (status == errSecSuccess) {
      made->wrappingKeyId = id;
      if (!text) {
        *problem = "the key could not be sealed";
        return errSecAllocate;
      }
      made->form = DeviceKeyForm::sealed;
      made->text.text = std::move(*text);
    } else if (status != errSecNotAvailable) {
      *problem = "the Secret Service refuses the wrapping key (status " + std::to_string(status) + ")";
      return status;
    }
  }
  if (made->form == DeviceKeyForm::plain) {
    std::optional<std::string> text = plainPem(key.get());
    if (!text) {
      *problem = "the key could not be encoded";
      return errSecAllocate;
    }
    made->text.text = std::move(*text);
  }
  made->key = std::make_shared<const SecKey>(key.release(), SecKey::Kind::privateKey, tag);
  return errSecSuccess;
}

OSStatus DeviceKeyStore::copyMatching(const SecDictionary& query, SecItemResult* result) {
  Bytes tag;
  bool canMatch = false;
  if (OSStatus status = readQuery(query, &tag, &canMatch); status != errSecSuccess) return status;
  if (isTrue(find(query, kSecReturnData))) return errSecParam;  // key material is never handed out
  if (!canMatch) return errSecItemNotFound;

  std::lock_guard<std::mutex> lock(mutex_);
  SecKeyRef key;
  std::string problem;
  if (OSStatus status = load(tag, &key, &problem); status != errSecSuccess) {
    if (status != errSecItemNotFound) logLine(oslog::Level::error, "Device key unusable, left as it is: " + problem);
    return status;
  }
  if (result != nullptr) {
    if (isTrue(find(query, kSecReturnRef))) {
      *result = key;
    } else if (isTrue(find(query, kSecReturnAttributes))) {
      *result = SecDictionary{{std::string(kSecClass), SecValue(kSecClassKey)},
                              {std::string(kSecAttrKeyClass), SecValue(kSecAttrKeyClassPrivate)},
                              {std::string(kSecAttrKeyType), SecValue(kSecAttrKeyTypeECSECPrimeRandom)},
                              {std::string(kSecAttrKeySizeInBits), SecValue(256)},
                              {std::string(kSecAttrTokenID), SecValue(kSecAttrTokenIDSecureEnclave)},
                              {std::string(kSecAttrApplicationTag), SecValue(tag)}};
    } else {
      *result = std::monostate{};
    }
  }
  return errSecSuccess;
}

OSStatus DeviceKeyStore::remove(const SecDictionary& query) {
  Bytes tag;
  bool canMatch = false;
  if (OSStatus status = readQuery(query, &tag, &canMatch); status != errSecSuccess) return status;
  if (!canMatch) return errSecItemNotFound;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::filesystem::path file = fileFor(tag);
  keyfile::Contents contents = keyfile::read(file);
  Secret text{std::move(contents.text)};
  const std::optional<std::string> id = sealed::wrappingKeyIdOf(text.text);
  if (::unlink(file.c_str()) != 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  if (id && keepers_.wrappingKeys != nullptr) {
    const OSStatus status = keepers_.wrappingKeys->remove(wrappingKeyQuery(*id));
    if (status != errSecSuccess && status != errSecItemNotFound) {
      logLine(oslog::Level::error, "The wrapping key " + *id +
                                       " of a deleted device key stays in the Secret Service (status " +
                                       std::to_string(status) + ")");
    }
  }
  return errSecSuccess;
}

OSStatus DeviceKeyStore::formOf(const Bytes& tag, DeviceKeyForm* form) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyfile::Contents contents = keyfile::read(fileFor(tag));
  Secret text{std::move(contents.text)};
  if (contents.status != errSecSuccess) return contents.status;
  const std::optional<DeviceKeyForm> found = deviceKeyFormOf(text.text);
  if (!found) return errSecDecode;
  *form = *found;
  return errSecSuccess;
}

SecKeyRef DeviceKeyStore::createKey(const Bytes& tag, SecAccessControlRef accessControl, std::optional<Error>* error) {
  (void)accessControl;  // every stored key is owner-only and used in place, whatever else was asked
  auto fail = [&](OSStatus status, std::string description) -> SecKeyRef {
    logLine(oslog::Level::error, "No device key for \"" + printableTag(tag) + "\": " + description);
    if (error != nullptr) *error = statusError(status, std::move(description));
    return nullptr;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  if (!keyfile::makeOwnerOnlyFolder(folder_)) {
    return fail(errSecIO, "The key folder " + folder_.string() + " cannot be made private to its owner.");
  }
  SecKeyRef existing;
  std::string problem;
  // A key is made only where there is none; one that is there is used, or its error reported.
  if (OSStatus status = load(tag, &existing, &problem); status != errSecItemNotFound) {
    return status == errSecSuccess ? existing : fail(status, problem);
  }
  Made made;
  if (OSStatus status = make(tag, &made, &problem); status != errSecSuccess) return fail(status, problem);
  auto forgetWrappingKey = [&] {
    if (made.wrappingKeyId) keepers_.wrappingKeys->remove(wrappingKeyQuery(*made.wrappingKeyId));
  };
  const std::filesystem::path file = fileFor(tag);
  const OSStatus stored = keyfile::createExclusively(file, made.text.text, &problem);
  if (stored == errSecDuplicateItem) {
    // Another process made the key first: that one is the tag's key.
    forgetWrappingKey();
    if (OSStatus status = load(tag, &existing, &problem); status != errSecSuccess) return fail(status, problem);
    return existing;
  }
  if (stored != errSecSuccess) {
    forgetWrappingKey();
    return fail(stored, "Cannot store the key in " + folder_.string() + ": " + problem);
  }
  switch (made.form) {
    case DeviceKeyForm::tpm:
      logLine(oslog::Level::info, "Device key for \"" + printableTag(tag) + "\" made inside the TPM (" +
                                      keepers_.tpm->tcti() + "): " + file.string());
      break;
    case DeviceKeyForm::sealed:
      logLine(oslog::Level::info,
              "Device key for \"" + printableTag(tag) +
                  "\" made in software and sealed under a wrapping key in the Secret Service: " + file.string());
      break;
    case DeviceKeyForm::plain:
      logLine(oslog::Level::error, "Device key for \"" + printableTag(tag) +
                                       "\" stored UNPROTECTED: this machine has no TPM and no Secret Service, so "
                                       "the private key lies in the clear in " +
                                       file.string() + ", guarded only by its owner-only permissions.");
      break;
  }
  return made.key;
}

}  // namespace tessaly::security
