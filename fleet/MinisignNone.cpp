// A build without libsodium (Debian's cross toolchain has none): keys and signatures are read
// and written in their forms, but nothing is signed or verified.

#include "MinisignForm.h"

namespace kiv::fleet {

const char* const NoSigning =
    "this build has no Ed25519 signatures (libsodium): bundles are neither signed, verified nor "
    "applied here";

bool SigningAvailable() {
  return false;
}

TSecretKey::~TSecretKey() {
  volatile std::uint8_t* p = Key.data();
  for (std::size_t i = 0; i < Key.size(); ++i)
    p[i] = 0;
}

TOr<std::pair<TPublicKey, TSecretKey>> NewKeyPair() {
  return TWhy{NoSigning};
}
std::string SecretKeyFileText(const TSecretKey&) {
  return {};
}

TOr<bool> SecretKeyEncrypted(std::string_view text) {
  auto file = form::ReadSecretKeyFile(text);
  if (const auto* why = std::get_if<TWhy>(&file)) return *why;
  return std::get<form::TSecretKeyFile>(file).Encrypted;
}

TOr<TSecretKey> ParseSecretKey(std::string_view, std::string_view) {
  return TWhy{NoSigning};
}

TOr<TSignature> Sign(std::string_view, const TSecretKey&, std::string_view, std::string_view) {
  return TWhy{NoSigning};
}

TSignatureCheck CheckSignature(std::string_view, const TSignature&,
                               const std::vector<TPublicKey>&) {
  return TSignatureCheck::Bad;
}

}  // namespace kiv::fleet
