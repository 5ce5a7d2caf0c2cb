// Signatures and key derivation from libsodium.

#include <sodium.h>

#include "MinisignForm.h"

namespace kiv::fleet {

using namespace form;

namespace {

bool Ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// BLAKE2b-256 of "Ed" || key id || secret key: the check that a key was decrypted right.
std::array<std::uint8_t, 32> Checksum(const TKeyId& id, const std::array<std::uint8_t, 64>& key) {
  std::array<std::uint8_t, 32> sum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, id.data(), id.size());
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

std::array<std::uint8_t, 64> Prehash(std::string_view message) {
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  return hash;
}

bool OneLine(std::string_view text) {
  return text.find_first_of("\r\n") == text.npos;
}

}  // namespace

const char* const NoSigning = "";

bool SigningAvailable() {
  return Ready();
}

TSecretKey::~TSecretKey() {
  sodium_memzero(Key.data(), Key.size());
}

TOr<std::pair<TPublicKey, TSecretKey>> NewKeyPair() {
  if (!Ready()) return TWhy{"libsodium could not be started"};
  TSecretKey secret;
  TPublicKey pub;
  crypto_sign_keypair(pub.Key.data(), secret.Key.data());
  randombytes_buf(secret.Id.data(), secret.Id.size());
  pub.Id = secret.Id;
  return std::pair{pub, secret};
}

std::string SecretKeyFileText(const TSecretKey& key) {
  TSecretKeyFile f;
  f.Encrypted = false;
  randombytes_buf(f.Salt.data(), f.Salt.size());
  f.Ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
  f.Memory = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
  const auto sum = Checksum(key.Id, key.Key);
  std::copy(key.Id.begin(), key.Id.end(), f.Sealed.begin());
  std::copy(key.Key.begin(), key.Key.end(), f.Sealed.begin() + 8);
  std::copy(sum.begin(), sum.end(), f.Sealed.begin() + 72);
  std::string text = form::SecretKeyFileText(f);
  sodium_memzero(f.Sealed.data(), f.Sealed.size());
  return text;
}

TOr<bool> SecretKeyEncrypted(std::string_view text) {
  auto file = ReadSecretKeyFile(text);
  if (const auto* why = std::get_if<TWhy>(&file)) return *why;
  return std::get<TSecretKeyFile>(file).Encrypted;
}

TOr<TSecretKey> ParseSecretKey(std::string_view text, std::string_view password) {
  if (!Ready()) return TWhy{"libsodium could not be started"};
  auto read = ReadSecretKeyFile(text);
  if (const auto* why = std::get_if<TWhy>(&read)) return *why;
  TSecretKeyFile& f = std::get<TSecretKeyFile>(read);
  if (f.Encrypted) {
    if (password.size() > MaxPasswordBytes) return TWhy{"the password is too long"};
    std::array<std::uint8_t, 104> stream{};
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                           password.size(), f.Salt.data(), f.Ops,
                                           static_cast<std::size_t>(f.Memory)) != 0)
      return TWhy{"the secret key's password could not be derived (out of memory?)"};
    for (std::size_t i = 0; i < stream.size(); ++i)
      f.Sealed[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }
  TSecretKey key;
  std::copy(f.Sealed.begin(), f.Sealed.begin() + 8, key.Id.begin());
  std::copy(f.Sealed.begin() + 8, f.Sealed.begin() + 72, key.Key.begin());
  // minisign leaves an unencrypted key's checksum zero; the key's own halves still tell a
  // damaged key: its public half must be the one its seed makes.
  const auto sum = Checksum(key.Id, key.Key);
  std::array<std::uint8_t, 32> zero{};
  const bool unsummed =
      !f.Encrypted && sodium_memcmp(zero.data(), f.Sealed.data() + 72, zero.size()) == 0;
  bool good = unsummed || sodium_memcmp(sum.data(), f.Sealed.data() + 72, sum.size()) == 0;
  sodium_memzero(f.Sealed.data(), f.Sealed.size());
  if (good) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> remade{};
    crypto_sign_seed_keypair(pk.data(), remade.data(), key.Key.data());
    good = sodium_memcmp(remade.data(), key.Key.data(), remade.size()) == 0;
    sodium_memzero(remade.data(), remade.size());
  }
  if (!good)
    return TWhy{f.Encrypted ? "wrong password for the secret key" : "the secret key is damaged"};
  return key;
}

TOr<TSignature> Sign(std::string_view message, const TSecretKey& key,
                     std::string_view trustedComment, std::string_view untrustedComment) {
  if (!Ready()) return TWhy{"libsodium could not be started"};
  if (!OneLine(trustedComment) || trustedComment.size() > MaxTrustedCommentBytes ||
      !OneLine(untrustedComment) || untrustedComment.size() > MaxCommentBytes)
    return TWhy{"a signature's comment must be one short line"};
  TSignature s;
  s.Prehashed = true;
  s.KeyId = key.Id;
  s.UntrustedComment = untrustedComment;
  s.TrustedComment = trustedComment;
  const auto hash = Prehash(message);
  crypto_sign_detached(s.Signature.data(), nullptr, hash.data(), hash.size(), key.Key.data());
  std::string global(reinterpret_cast<const char*>(s.Signature.data()), s.Signature.size());
  global += trustedComment;
  crypto_sign_detached(s.GlobalSignature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.Key.data());
  return s;
}

TSignatureCheck CheckSignature(std::string_view message, const TSignature& s,
                               const std::vector<TPublicKey>& trusted) {
  if (!Ready()) return TSignatureCheck::Bad;
  const TPublicKey* key = nullptr;
  for (const TPublicKey& k : trusted)
    if (k.Id == s.KeyId) key = &k;
  if (!key) return TSignatureCheck::UnknownKey;
  bool good;
  if (s.Prehashed) {
    const auto hash = Prehash(message);
    good = crypto_sign_verify_detached(s.Signature.data(), hash.data(), hash.size(),
                                       key->Key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(s.Signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key->Key.data()) == 0;
  }
  if (!good) return TSignatureCheck::Bad;
  std::string global(reinterpret_cast<const char*>(s.Signature.data()), s.Signature.size());
  global += s.TrustedComment;
  return crypto_sign_verify_detached(s.GlobalSignature.data(),
                                     reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key->Key.data()) == 0
             ? TSignatureCheck::Good
             : TSignatureCheck::Bad;
}

}  // namespace kiv::fleet
