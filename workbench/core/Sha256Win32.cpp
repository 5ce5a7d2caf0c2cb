// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <stdexcept>

#include "Sha256.h"

namespace kiv {

// Windows' own cryptographic primitives: Debian's cross toolchain carries no OpenSSL.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size) {
  UCHAR digest[32];
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
            BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // BCryptHashData takes at most 4 GiB a call.
  for (std::size_t done = 0; ok && done < size;) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size - done, 0x40000000));
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data + done), n, 0) >= 0;
    done += n;
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw std::runtime_error("SHA-256 not available");
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (const UCHAR b : digest) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

}  // namespace kiv
