#include "sealed_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

namespace tessaly::security::sealed {
namespace {

// PEM body: version (1), length of the wrapping key's name (1), the name, nonce (12), ciphertext, tag (16).
// The version, the name and the application tag are authenticated with the ciphertext.
constexpr const char* kPemName = "TESSALY SEALED PRIVATE KEY";
constexpr std::string_view kPemHeader = "-----BEGIN TESSALY SEALED PRIVATE KEY-----";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxIdSize = 64;

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

struct Parsed {
  std::string id;
  Bytes nonce;
  Bytes ciphertext;
  Bytes tag;
};

std::optional<Parsed> parse(std::string_view pem) {
  if (!isSealed(pem)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  ERR_clear_error();
  std::optional<Parsed> parsed;
  if (read && std::string_view(name) == kPemName && length >= 2) {
    const std::span<const std::uint8_t> body(data, static_cast<std::size_t>(length));
    const std::size_t idSize = body[1];
    if (body[0] == kVersion && idSize > 0 && idSize <= kMaxIdSize &&
        body.size() >= 2 + idSize + kNonceSize + kTagSize) {
      Parsed p;
      p.id.assign(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(idSize));
      auto rest = body.subspan(2 + idSize);
      p.nonce.assign(rest.begin(), rest.begin() + kNonceSize);
      p.ciphertext.assign(rest.begin() + kNonceSize, rest.end() - kTagSize);
      p.tag.assign(rest.end() - kTagSize, rest.end());
      parsed = std::move(p);
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return parsed;
}

Bytes associatedData(std::string_view id, std::span<const std::uint8_t> tag) {
  Bytes aad{kVersion, static_cast<std::uint8_t>(id.size())};
  aad.insert(aad.end(), id.begin(), id.end());
  aad.insert(aad.end(), tag.begin(), tag.end());
  return aad;
}

// AES-256-GCM in one direction; with `encrypting` the tag is written to `tag`, otherwise checked against it.
bool aesGcm(bool encrypting, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const int mode = encrypting ? 1 : 0;
  bool ok = ctx && key.size() == kWrappingKeySize && in.size() < (1U << 30) &&
            EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), mode, nullptr) == 1 &&
            EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
            (encrypting || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1);
  std::uint8_t scratch[16];
  ok = ok && EVP_CipherFinal_ex(ctx.get(), scratch, &written) == 1 &&
       (!encrypting || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1);
  ERR_clear_error();
  return ok;
}

}  // namespace

bool isSealed(std::string_view pem) { return pem.starts_with(kPemHeader); }

std::optional<std::string> seal(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> wrappingKey,
                                std::string_view wrappingKeyId, std::span<const std::uint8_t> tag) {
  if (wrappingKeyId.empty() || wrappingKeyId.size() > kMaxIdSize) return std::nullopt;
  Bytes body{kVersion, static_cast<std::uint8_t>(wrappingKeyId.size())};
  body.insert(body.end(), wrappingKeyId.begin(), wrappingKeyId.end());
  const std::size_t nonceAt = body.size();
  body.resize(nonceAt + kNonceSize + secret.size() + kTagSize);
  std::uint8_t* nonce = body.data() + nonceAt;
  std::uint8_t* ciphertext = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1 ||
      !aesGcm(true, wrappingKey, {nonce, kNonceSize}, associatedData(wrappingKeyId, tag), secret, ciphertext,
              ciphertext + secret.size())) {
    return std::nullopt;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), kPemName, "", body.data(), static_cast<long>(body.size())) <= 0) {
    return std::nullopt;
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> wrappingKeyIdOf(std::string_view pem) {
  std::optional<Parsed> parsed = parse(pem);
  if (!parsed) return std::nullopt;
  return parsed->id;
}

std::optional<Bytes> unseal(std::string_view pem, std::span<const std::uint8_t> wrappingKey,
                            std::span<const std::uint8_t> tag) {
  std::optional<Parsed> parsed = parse(pem);
  if (!parsed) return std::nullopt;
  Bytes secret(parsed->ciphertext.size());
  if (!aesGcm(false, wrappingKey, parsed->nonce, associatedData(parsed->id, tag), parsed->ciphertext, secret.data(),
              parsed->tag.data())) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

}  // namespace tessaly::security::sealed
