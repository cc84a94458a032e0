// Signing keys (the override file) and detached signatures (downloaded beside the
// package) come from outside. Parsing must not crash, a key read is always 32 bytes,
// and a package verifies under its true signature and under no other.
// Input: the package's bytes; they are also read as a key text and a signature.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/system/update/signature.h"
#include "internal/system/update/update.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace {

struct Fixture {
  vantle::platform::testing::TempRoot root{"vantle-signature-fuzz"};
  std::string package = root.path() + "/package.deb";
  EVP_PKEY* key = nullptr;
  std::string public_key;

  Fixture() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    public_key.resize(32);
    std::size_t len = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &len) != 1) {
      std::abort();
    }
    if (!vantle::util::MakeDirs(vantle::platform::SupportDir(), 0755).ok()) std::abort();
  }

  std::string Sign(std::string_view msg) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = vantle::system::detail;
  Fixture& f = F();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto k = d::ParseSigningKey(text); k.ok() && k->size() != 32) std::abort();
  if (auto s = d::ParseSignature(text); s.ok() && s->size() != 64) std::abort();

  // The override key file, as an administrator might have written it.
  const std::string key_file = vantle::system::signingKeyPath();
  if (!vantle::util::WriteFileAtomic(key_file, text, 0644).ok()) std::abort();
  if (auto k = d::LoadUpdateSigningKey(); k.ok() && k->size() != 32) std::abort();

  if (size == 0) return 0;
  if (!vantle::util::WriteFileAtomic(f.package, text, 0600).ok()) std::abort();
  std::string sig = f.Sign(text);
  if (!d::VerifyFileSignature(f.package, sig, f.public_key).ok()) std::abort();
  sig[data[0] % sig.size()] ^= static_cast<char>(1 + (data[size - 1] % 255));
  if (d::VerifyFileSignature(f.package, sig, f.public_key).ok()) std::abort();
  // A signature taken from the input itself does not match.
  if (auto s = d::ParseSignature(text); s.ok() && d::VerifyFileSignature(f.package, *s, f.public_key).ok()) {
    std::abort();
  }
  return 0;
}
