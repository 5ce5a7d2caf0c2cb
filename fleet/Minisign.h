#pragma once

// Ed25519 keys and signatures in the file forms of the minisign tool, so that a key pair made by
// either side signs for the other and either side verifies the other's signatures:
//
//   public key file   untrusted comment: <text>
//                     base64("Ed" || key id (8) || public key (32))
//   secret key file   untrusted comment: <text>
//                     base64("Ed" || kdf ("Sc", or two zero bytes: not encrypted) || "B2" ||
//                            salt (32) || opslimit (8, LE) || memlimit (8, LE) ||
//                            key id (8) || secret key (64) || checksum (32))
//                     the last 104 bytes XORed with scrypt's output when encrypted; the checksum
//                     is BLAKE2b-256 of "Ed" || key id || secret key
//   signature file    untrusted comment: <text>
//                     base64("ED" || key id (8) || signature of BLAKE2b-512(message) (64))
//                     trusted comment: <text>
//                     base64(signature of (the signature above || the trusted comment) (64))
//
// Signatures come from libsodium; a build without it (Windows) reads and writes the forms but
// neither signs nor verifies, and says so.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::fleet {

// Why something read from outside cannot be used, in words.
struct TWhy {
  std::string Text;
};
template <class T>
using TOr = std::variant<T, TWhy>;

using TKeyId = std::array<std::uint8_t, 8>;
// The key id as minisign shows it: 16 upper-case hex digits, the last byte first.
std::string KeyIdText(const TKeyId& id);

struct TPublicKey {
  TKeyId Id{};
  std::array<std::uint8_t, 32> Key{};
  bool operator==(const TPublicKey&) const = default;
};

// A secret key as it signs (decrypted); its bytes are wiped when it goes.
struct TSecretKey {
  TKeyId Id{};
  std::array<std::uint8_t, 64> Key{};  // the seed, then the public key
  TSecretKey() = default;
  TSecretKey(const TSecretKey&) = default;
  TSecretKey& operator=(const TSecretKey&) = default;
  ~TSecretKey();
};
TPublicKey PublicOf(const TSecretKey& secret);

// Far above any real file of keys; beyond, a file is not one.
inline constexpr std::size_t MaxKeyFileBytes = 64 * 1024;
inline constexpr std::size_t MaxTrustedKeys = 64;
inline constexpr std::size_t MaxCommentBytes = 1024;
inline constexpr std::size_t MaxTrustedCommentBytes = 8192;
inline constexpr std::size_t MaxPasswordBytes = 1024;
// What an encrypted key may ask of the key derivation: minisign's own defaults and no more, so a
// hostile key file cannot take the machine's memory or hours of its time.
inline constexpr std::uint64_t MaxKdfOps = std::uint64_t{1} << 25;
inline constexpr std::uint64_t MaxKdfMemory = std::uint64_t{1} << 30;

// Whether this build signs and verifies; the reason it does not when it does not.
bool SigningAvailable();
extern const char* const NoSigning;

// Public keys.
std::string PublicKeyLine(const TPublicKey& key);  // the base64 line
std::string PublicKeyFileText(const TPublicKey& key);
TOr<TPublicKey> ParsePublicKeyLine(std::string_view line);
// The keys a station trusts: public key files one after another (each base64 line a key, each
// "untrusted comment:" line a comment, empty lines left out), at least one, at most
// MaxTrustedKeys.
TOr<std::vector<TPublicKey>> ParseTrust(std::string_view text);

// A new key pair from the system's randomness.
TOr<std::pair<TPublicKey, TSecretKey>> NewKeyPair();
// The secret key file, not encrypted (its file mode is what protects it).
std::string SecretKeyFileText(const TSecretKey& key);
// Whether the secret key file is encrypted, after checking its form.
TOr<bool> SecretKeyEncrypted(std::string_view text);
// The key of a secret key file; password is used only when the file is encrypted.
TOr<TSecretKey> ParseSecretKey(std::string_view text, std::string_view password = {});

struct TSignature {
  std::string UntrustedComment;
  bool Prehashed = true;  // "ED": the message's BLAKE2b-512 is signed; "Ed": the message itself
  TKeyId KeyId{};
  std::array<std::uint8_t, 64> Signature{};
  std::string TrustedComment;
  std::array<std::uint8_t, 64> GlobalSignature{};
};
// The four lines of a signature file, each ended by a line feed.
std::string SignatureText(const TSignature& signature);
TOr<TSignature> ParseSignature(std::string_view text);

// A prehashed signature of message; comments must be one line each.
TOr<TSignature> Sign(std::string_view message, const TSecretKey& key,
                     std::string_view trustedComment, std::string_view untrustedComment);

enum class TSignatureCheck {
  Good,
  UnknownKey,  // made by a key that is not among the trusted ones
  Bad,  // by a trusted key's id, but the message or the trusted comment is not what it signed
};
// Whether one of trusted made signature over message (and its trusted comment). Without
// libsodium: Bad.
TSignatureCheck CheckSignature(std::string_view message, const TSignature& signature,
                               const std::vector<TPublicKey>& trusted);

}  // namespace kiv::fleet
