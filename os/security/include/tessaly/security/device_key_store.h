// Where device-bound keys live: one file per application tag, its private key held by the TPM, sealed
// under a wrapping key in the Secret Service, or (with neither) kept owner-only in the clear.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaly/security/item_store.h"
#include "tessaly/security/sec_key.h"
#include "tessaly/security/tpm.h"

namespace tessaly::security {

// The three forms of a stored key, strongest first. A new key takes the strongest form this machine offers:
// - tpm: made inside the TPM and wrapped by its storage key ("-----BEGIN TSS2 PRIVATE KEY-----"); the
//   private key never exists outside the TPM, and the file is useless on any other machine;
// - sealed: a software key encrypted at rest (AES-256-GCM, bound to its tag) under a 256-bit wrapping key
//   kept as an item of the Secret Service ("-----BEGIN TESSALY SEALED PRIVATE KEY-----"); a copy of the
//   file opens nothing without the user's unlocked keyring;
// - plain: the PKCS#8 private key in the clear ("-----BEGIN PRIVATE KEY-----"), protected only by the file's
//   owner-only permissions; used only when there is neither a TPM nor a Secret Service, and logged as such.
enum class DeviceKeyForm { tpm, sealed, plain };

std::string_view nameOf(DeviceKeyForm form) noexcept;

// The form of a key file's text; nothing when it is none of the three.
[[nodiscard]] std::optional<DeviceKeyForm> deviceKeyFormOf(std::string_view text) noexcept;

// The wrapping keys of sealed keys are generic-password items of this service, one per key file, named by
// an account drawn at random when the key is made.
inline constexpr std::string_view kWrappingKeyService = "com.tessaly.enclave-key-wrapping";

// One file per application tag in a folder of the user's own (folder 0700, files 0600). Items are of class
// kSecClassKey with key class private and token kSecAttrTokenIDSecureEnclave; public keys are derived,
// never stored; key material is never handed out. Thread-safe.
//
// A key is made only where no file is: a file that is there but cannot be used (another user's, unreadable,
// truncated, of another curve, a TPM key without its TPM, a sealed key whose wrapping key is gone or whose
// keyring is locked) is an error and is left exactly as it is. Two processes making the key of one tag at
// once end up with the same key.
class DeviceKeyStore {
 public:
  // What keeps the keys: the TPM (null when there is none) and the store of wrapping keys (null when there
  // is no Secret Service). The store must outlive this object.
  struct Keepers {
    std::shared_ptr<const Tpm> tpm;
    ItemStore* wrappingKeys = nullptr;
  };

  DeviceKeyStore(std::filesystem::path folder, Keepers keepers);

  // The running user's store, <user data folder>/tessaly/enclave-keys (the user data folder is $XDG_DATA_HOME
  // or ~/.local/share), with this machine's TPM (Tpm::machineTcti) and the Secret Service.
  static DeviceKeyStore& shared();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const Keepers& keepers() const noexcept { return keepers_; }
  // The form a new key takes here when the Secret Service (if it is a keeper) answers.
  DeviceKeyForm formOfNewKeys() const noexcept;

  // SecItemCopyMatching for keys: kSecAttrApplicationTag (data) is required; kSecAttrKeyClass private
  // (public keys are not stored: errSecItemNotFound), kSecAttrTokenID and kSecReturnRef are honoured;
  // kSecReturnData is refused (errSecParam). With kSecReturnRef true the result is the key. No file is
  // errSecItemNotFound; a file that cannot be used is errSecIO (cannot be read, not ours), errSecDecode (not a
  // usable key, or its seal cannot be opened), errSecNotAvailable (its TPM or Secret Service is missing) or
  // errSecInteractionNotAllowed (the keyring holding its wrapping key is locked).
  [[nodiscard]] OSStatus copyMatching(const SecDictionary& query, SecItemResult* result);

  // SecItemDelete for keys, with the same query rules: removes the file (and a sealed key's wrapping key).
  // errSecItemNotFound when there is no such key.
  [[nodiscard]] OSStatus remove(const SecDictionary& query);

  // The key of `tag`, made in the strongest form available when the tag has none; when it has one, that key
  // (or the error that it cannot be used). Fails with an NSOSStatusErrorDomain error: errSecIO when the
  // folder or file cannot be written or the TPM cannot make a key, the Secret Service's status when it
  // refuses the wrapping key (a locked keyring: errSecInteractionNotAllowed).
  [[nodiscard]] SecKeyRef createKey(const Bytes& tag, SecAccessControlRef accessControl, std::optional<Error>* error);

  // The form of the stored key of `tag`; errSecItemNotFound, errSecIO or errSecDecode as for copyMatching.
  [[nodiscard]] OSStatus formOf(const Bytes& tag, DeviceKeyForm* form);

  // The file of `tag`'s key: <folder>/<SHA-256 of the tag in hexadecimal>.key.
  std::filesystem::path fileFor(const Bytes& tag) const;

 private:
  struct Made;

  [[nodiscard]] OSStatus load(const Bytes& tag, SecKeyRef* key, std::string* problem);
  [[nodiscard]] OSStatus make(const Bytes& tag, Made* made, std::string* problem);

  std::filesystem::path folder_;
  Keepers keepers_;
  std::mutex mutex_;
};

}  // namespace tessaly::security
