#include "private_key_file.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>

namespace obkeyctl {
namespace {

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using EncryptedPkcs8 = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using Pkcs8 =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void UnloadProvider(OSSL_PROVIDER *provider) {
  OSSL_PROVIDER_unload(provider);
}

void FreeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}

// The password OpenSSL asks for while it reads a PEM key. Without one the
// read fails instead of OpenSSL's own prompt on the terminal.
struct PasswordSource {
  const obkey::SecretString *password;
  bool asked = false;
};

int GivePassword(char *out, int capacity, int, void *source_data) {
  auto *source = static_cast<PasswordSource *>(source_data);
  source->asked = true;
  if (source->password == nullptr || capacity < 0 ||
      source->password->size() > static_cast<size_t>(capacity)) {
    return -1;
  }
  std::memcpy(out, source->password->data(), source->password->size());
  return static_cast<int>(source->password->size());
}

bool Contains(const obkey::SecretBytes &file, const char *text) {
  const size_t len = std::strlen(text);
  if (file.size() < len) return false;
  for (size_t i = 0; i + len <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, text, len) == 0) return true;
  }
  return false;
}

bool LooksLikePem(const obkey::SecretBytes &file) {
  return Contains(file, "-----BEGIN ");
}

// PemForm names a PEM private key by its label; empty for none.
std::string PemForm(const obkey::SecretBytes &file, bool *out_encrypted) {
  *out_encrypted = false;
  if (Contains(file, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
    *out_encrypted = true;
    return "encrypted PEM (PKCS #8)";
  }
  if (Contains(file, "-----BEGIN RSA PRIVATE KEY-----")) {
    *out_encrypted = Contains(file, "Proc-Type: 4,ENCRYPTED");
    return *out_encrypted ? "encrypted PEM (PKCS #1)" : "PEM (PKCS #1)";
  }
  if (Contains(file, "-----BEGIN PRIVATE KEY-----")) return "PEM (PKCS #8)";
  if (Contains(file, " PRIVATE KEY-----")) return "PEM";
  return "";
}

KeyFileResult ReadPem(const obkey::SecretBytes &file, const obkey::SecretString *password,
                      PrivateKeyFile *out) {
  bool encrypted = false;
  out->form = PemForm(file, &encrypted);
  if (out->form.empty()) {
    out->form = "PEM without a private key";
    return KeyFileResult::kNotAKey;
  }
  PasswordSource source{password};
  Bio memory(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  out->key.reset(PEM_read_bio_PrivateKey(memory.get(), nullptr, GivePassword, &source));
  if (out->key) return KeyFileResult::kRead;
  if (!source.asked && !encrypted) return KeyFileResult::kNotAKey;
  return password == nullptr ? KeyFileResult::kNeedsPassword : KeyFileResult::kWrongPassword;
}

template <typename T, T *(*Decode)(T **, const unsigned char **, long)>
T *DecodeWhole(const obkey::SecretBytes &file) {
  const unsigned char *cursor = file.data();
  T *object = Decode(nullptr, &cursor, static_cast<long>(file.size()));
  if (object != nullptr && cursor != file.data() + file.size()) return nullptr;
  return object;
}

KeyFileResult ReadPkcs12(PKCS12 *bundle, const obkey::SecretString *password, PrivateKeyFile *out) {
  out->form = "PKCS #12";
  // Bundles an older OpenSSL exported (RC2, triple DES) need the legacy
  // algorithms; where they are not to be had the parse below says so.
  // Unloaded when the bundle is read: a provider left loaded is a leak.
  std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER, UnloadProvider>> legacy(
      OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
  // Without a password, a bundle made with none (empty or absent) opens.
  std::vector<const char *> tries;
  if (password != nullptr) {
    tries.push_back(password->c_str());
  } else {
    tries = {"", nullptr};
  }
  const char *opening = nullptr;
  bool opened = false;
  for (const char *attempt : tries) {
    if (!PKCS12_mac_present(bundle) || PKCS12_verify_mac(bundle, attempt, -1) == 1) {
      opening = attempt;
      opened = true;
      break;
    }
  }
  if (!opened) {
    return password == nullptr ? KeyFileResult::kNeedsPassword : KeyFileResult::kWrongPassword;
  }
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  STACK_OF(X509) *chain = nullptr;
  if (PKCS12_parse(bundle, opening, &key, &certificate, &chain) != 1) {
    out->form = "PKCS #12 whose contents this OpenSSL cannot decrypt (an old cipher such as RC2)";
    return KeyFileResult::kNotAKey;
  }
  out->key.reset(key);
  Certificate held(certificate);
  FreeCertificates(chain);
  if (!out->key) {
    out->form = "PKCS #12 without a private key";
    return KeyFileResult::kNotAKey;
  }
  int len = held ? i2d_X509(held.get(), nullptr) : 0;
  if (len > 0) {
    out->certificate_der.resize(static_cast<size_t>(len));
    uint8_t *cursor = out->certificate_der.data();
    i2d_X509(held.get(), &cursor);
  }
  return KeyFileResult::kRead;
}

KeyFileResult ReadEncryptedPkcs8(X509_SIG *encrypted, const obkey::SecretString *password,
                                 PrivateKeyFile *out) {
  out->form = "encrypted DER (PKCS #8)";
  if (password == nullptr) return KeyFileResult::kNeedsPassword;
  Pkcs8 info(PKCS8_decrypt(encrypted, password->c_str(), static_cast<int>(password->size())));
  if (!info) return KeyFileResult::kWrongPassword;
  out->key.reset(EVP_PKCS82PKEY(info.get()));
  return out->key ? KeyFileResult::kRead : KeyFileResult::kNotAKey;
}

KeyFileResult ReadDer(const obkey::SecretBytes &file, const std::string &inform,
                      const obkey::SecretString *password, PrivateKeyFile *out) {
  if (Pkcs12 bundle{DecodeWhole<PKCS12, d2i_PKCS12>(file)}) {
    return ReadPkcs12(bundle.get(), password, out);
  }
  if (inform == "p12") {
    out->form = "no PKCS #12";
    return KeyFileResult::kNotAKey;
  }
  if (EncryptedPkcs8 encrypted{DecodeWhole<X509_SIG, d2i_X509_SIG>(file)}) {
    return ReadEncryptedPkcs8(encrypted.get(), password, out);
  }
  const bool pkcs8 =
      Pkcs8(DecodeWhole<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO>(file)) != nullptr;
  out->form = pkcs8 ? "DER (PKCS #8)" : "DER (PKCS #1)";
  const unsigned char *cursor = file.data();
  out->key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(file.size())));
  if (out->key) return KeyFileResult::kRead;
  out->form = "DER";
  return KeyFileResult::kNotAKey;
}

}  // namespace

KeyFileResult ReadPrivateKeyFile(const obkey::SecretBytes &file, const std::string &inform,
                                 const obkey::SecretString *password, PrivateKeyFile *out) {
  out->form.clear();
  out->key.reset();
  out->certificate_der.clear();
  const bool pem = inform == "pem" || (inform.empty() && LooksLikePem(file));
  KeyFileResult result = pem ? ReadPem(file, password, out) : ReadDer(file, inform, password, out);
  if (result != KeyFileResult::kRead) out->key.reset();
  return result;
}

std::string KeyTypeName(const EVP_PKEY *key) {
  const char *name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

}  // namespace obkeyctl
