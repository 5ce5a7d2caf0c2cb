#include "MinisignForm.h"

#include <cstdio>

#include "Base64.h"

namespace kiv::fleet {

namespace form {

TOr<std::vector<std::string_view>> Lines(std::string_view text, std::size_t most,
                                         std::size_t longest) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == text.npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > longest)
      return TWhy{"a line is longer than " + std::to_string(longest) + " bytes"};
    if (lines.size() == most) return TWhy{"more than " + std::to_string(most) + " lines"};
    lines.push_back(line);
  }
  return lines;
}

namespace {

std::uint64_t LittleEndian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

void PutLittleEndian(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t SecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 104;

}  // namespace

TOr<TSecretKeyFile> ReadSecretKeyFile(std::string_view text) {
  if (text.size() > MaxKeyFileBytes) return TWhy{"not a secret key file (too large)"};
  auto lines = Lines(text, 8, 4096);
  if (const auto* why = std::get_if<TWhy>(&lines))
    return TWhy{"not a secret key file: " + why->Text};
  std::vector<std::string_view> content;
  for (std::string_view line : std::get<0>(lines))
    if (!line.empty() && !line.starts_with(CommentPrefix)) content.push_back(line);
  if (content.size() != 1) return TWhy{"not a secret key file (one key line expected)"};
  const auto bytes = FromBase64(content[0]);
  if (!bytes || bytes->size() != SecretKeyBytes) return TWhy{"not a secret key file"};
  const std::uint8_t* b = bytes->data();
  if (b[0] != 'E' || b[1] != 'd') return TWhy{"the secret key is not an Ed25519 key"};
  if (b[4] != 'B' || b[5] != '2') return TWhy{"the secret key's checksum is not BLAKE2b"};
  TSecretKeyFile f;
  if (b[2] == 'S' && b[3] == 'c')
    f.Encrypted = true;
  else if (b[2] != 0 || b[3] != 0)
    return TWhy{"the secret key is encrypted in a way this program does not know"};
  std::copy(b + 6, b + 38, f.Salt.begin());
  f.Ops = LittleEndian(b + 38);
  f.Memory = LittleEndian(b + 46);
  std::copy(b + 54, b + 158, f.Sealed.begin());
  if (f.Encrypted && (f.Ops > MaxKdfOps || f.Memory > MaxKdfMemory))
    return TWhy{"the secret key's password derivation asks for more than this program gives"};
  return f;
}

std::string SecretKeyFileText(const TSecretKeyFile& f) {
  std::array<std::uint8_t, SecretKeyBytes> b{};
  b[0] = 'E';
  b[1] = 'd';
  b[2] = f.Encrypted ? 'S' : 0;
  b[3] = f.Encrypted ? 'c' : 0;
  b[4] = 'B';
  b[5] = '2';
  std::copy(f.Salt.begin(), f.Salt.end(), b.begin() + 6);
  PutLittleEndian(b.data() + 38, f.Ops);
  PutLittleEndian(b.data() + 46, f.Memory);
  std::copy(f.Sealed.begin(), f.Sealed.end(), b.begin() + 54);
  std::string text =
      std::string(CommentPrefix) + "kivprog secret key\n" + Base64(b.data(), b.size()) + "\n";
  for (auto& x : b)
    x = 0;
  return text;
}

}  // namespace form

using namespace form;

std::string KeyIdText(const TKeyId& id) {
  std::string text;
  char hex[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(hex, sizeof hex, "%02X", id[i]);
    text += hex;
  }
  return text;
}

TPublicKey PublicOf(const TSecretKey& secret) {
  TPublicKey key;
  key.Id = secret.Id;
  std::copy(secret.Key.begin() + 32, secret.Key.end(), key.Key.begin());
  return key;
}

std::string PublicKeyLine(const TPublicKey& key) {
  std::array<std::uint8_t, 42> b{};
  b[0] = 'E';
  b[1] = 'd';
  std::copy(key.Id.begin(), key.Id.end(), b.begin() + 2);
  std::copy(key.Key.begin(), key.Key.end(), b.begin() + 10);
  return Base64(b.data(), b.size());
}

std::string PublicKeyFileText(const TPublicKey& key) {
  return std::string(CommentPrefix) + "minisign public key " + KeyIdText(key.Id) + "\n" +
         PublicKeyLine(key) + "\n";
}

TOr<TPublicKey> ParsePublicKeyLine(std::string_view line) {
  const auto bytes = FromBase64(line);
  if (!bytes || bytes->size() != 42) return TWhy{"not a public key"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return TWhy{"not an Ed25519 public key"};
  TPublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.Id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.Key.begin());
  return key;
}

TOr<std::vector<TPublicKey>> ParseTrust(std::string_view text) {
  if (text.size() > MaxKeyFileBytes)
    return TWhy{"larger than " + std::to_string(MaxKeyFileBytes) + " bytes"};
  auto lines = Lines(text, 4 * MaxTrustedKeys, MaxCommentBytes + CommentPrefix.size());
  if (const auto* why = std::get_if<TWhy>(&lines)) return *why;
  std::vector<TPublicKey> keys;
  int number = 0;
  for (std::string_view line : std::get<0>(lines)) {
    ++number;
    if (line.empty() || line.starts_with(CommentPrefix)) continue;
    auto key = ParsePublicKeyLine(line);
    if (const auto* why = std::get_if<TWhy>(&key))
      return TWhy{"line " + std::to_string(number) + ": " + why->Text};
    if (keys.size() == MaxTrustedKeys)
      return TWhy{"more than " + std::to_string(MaxTrustedKeys) + " keys"};
    keys.push_back(std::get<TPublicKey>(key));
  }
  if (keys.empty()) return TWhy{"holds no public key"};
  return keys;
}

std::string SignatureText(const TSignature& s) {
  std::array<std::uint8_t, 74> b{};
  b[0] = 'E';
  b[1] = s.Prehashed ? 'D' : 'd';
  std::copy(s.KeyId.begin(), s.KeyId.end(), b.begin() + 2);
  std::copy(s.Signature.begin(), s.Signature.end(), b.begin() + 10);
  return std::string(CommentPrefix) + s.UntrustedComment + "\n" + Base64(b.data(), b.size()) +
         "\n" + std::string(TrustedPrefix) + s.TrustedComment + "\n" +
         Base64(s.GlobalSignature.data(), s.GlobalSignature.size()) + "\n";
}

TOr<TSignature> ParseSignature(std::string_view text) {
  auto read = Lines(text, 4, MaxTrustedCommentBytes + TrustedPrefix.size());
  if (const auto* why = std::get_if<TWhy>(&read)) return TWhy{"not a signature: " + why->Text};
  const auto& lines = std::get<0>(read);
  if (lines.size() != 4) return TWhy{"not a signature (four lines expected)"};
  TSignature s;
  if (!lines[0].starts_with(CommentPrefix) ||
      lines[0].size() > CommentPrefix.size() + MaxCommentBytes)
    return TWhy{"not a signature (its first line is no untrusted comment)"};
  s.UntrustedComment = lines[0].substr(CommentPrefix.size());
  const auto sig = FromBase64(lines[1]);
  if (!sig || sig->size() != 74) return TWhy{"not a signature (its second line)"};
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
    return TWhy{"not an Ed25519 signature"};
  s.Prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 2, sig->begin() + 10, s.KeyId.begin());
  std::copy(sig->begin() + 10, sig->end(), s.Signature.begin());
  if (!lines[2].starts_with(TrustedPrefix))
    return TWhy{"not a signature (its third line is no trusted comment)"};
  s.TrustedComment = lines[2].substr(TrustedPrefix.size());
  const auto global = FromBase64(lines[3]);
  if (!global || global->size() != 64) return TWhy{"not a signature (its fourth line)"};
  std::copy(global->begin(), global->end(), s.GlobalSignature.begin());
  return s;
}

}  // namespace kiv::fleet
