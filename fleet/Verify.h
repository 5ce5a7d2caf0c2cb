#pragma once

// Whether a station may run a bundle, and the one it runs: a bundle is taken only signed by a key
// the station trusts, with every hash as stated, and never older than the one it runs.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Bundle.h"
#include "Limits.h"

namespace kiv::fleet {

enum class TRefusalKind {
  Unreadable,  // the file cannot be read
  Malformed,   // not a bundle, or outside its bounds
  Unsigned,
  UntrustedKey,  // signed by a key the station does not trust
  BadSignature,  // the signature does not hold for these bytes
  HashMismatch,  // a stated hash is not that of its bytes
  Unusable,      // its limits file or image cannot be used
  Rollback,      // older than the bundle running, or its version with other contents
  Unsupported,   // this build signs and verifies nothing (Windows)
};
// "unreadable", "malformed", "unsigned", "untrusted-key", "bad-signature", "hash-mismatch",
// "unusable", "rollback", "unsupported": the words the audit and the logs use.
const char* RefusalKindName(TRefusalKind kind);

struct TRefusal {
  TRefusalKind Kind = TRefusalKind::Malformed;
  std::string Why;  // in words, naming the bundle where it can
};

// The keys a station trusts, from a file of public keys (ParseTrust).
struct TTrust {
  std::string Source;  // the file they came from
  std::vector<TPublicKey> Keys;
};
// Reads a trust file. Refused when another user could change it: anyone but its owner may write
// it, or it belongs to someone other than this user or root (POSIX).
TOr<TTrust> LoadTrust(const std::string& path);

// A bundle that may run: its file, checked whole, and what it decides, ready to use.
struct TVerifiedBundle {
  TBundleFile File;
  TKeyId SignedBy{};
  TLimitTable Limits;                                      // its limits file read, with its name
  std::shared_ptr<const std::vector<std::uint8_t>> Image;  // null: the carried image
  TBundleId Id() const { return File.Id(); }
  const TPolicies& Policies() const { return File.Bundle.Policies; }
};
using TVerifyResult = std::variant<std::shared_ptr<const TVerifiedBundle>, TRefusal>;

// Checks a bundle's bytes: its form, its signature by one of trusted, its hashes, its limits
// file and its image. Not the version: that is the gate's.
TVerifyResult VerifyBundle(std::string_view bytes, const TTrust& trust);
// The same for the file at path (UTF-8).
TVerifyResult VerifyBundleFile(const std::string& path, const TTrust& trust);

// The bundle a station runs, and the rule for what may follow it. Offer is called between jobs
// (by hand at the start, from the central store later); a job takes Running() as it starts and
// keeps it to its end. Thread-safe.
class TBundleGate {
 public:
  explicit TBundleGate(TTrust trust);

  struct TOffer {
    enum TResult { Applied, AlreadyRunning, Refused } Result = Refused;
    std::shared_ptr<const TVerifiedBundle> Bundle;  // Applied, AlreadyRunning: the one running
    std::optional<TRefusal> Refusal;                // Refused
    // Refused: false when this very refusal of these very bytes was told before, so a bundle
    // offered again and again is said once.
    bool New = true;
  };
  TOffer Offer(std::string_view bytes);
  TOffer OfferFile(const std::string& path);

  std::shared_ptr<const TVerifiedBundle> Running() const;
  // The version running; nullopt: none.
  std::optional<std::int64_t> RunningVersion() const;
  const TTrust& Trust() const { return Trusted; }

 private:
  TOffer Decide(TVerifyResult verified, const std::string& bytesSha256);

  const TTrust Trusted;
  mutable std::mutex Mutex;
  std::shared_ptr<const TVerifiedBundle> Current;
  std::deque<std::string> Told;  // refusals said: kind and hash of the bytes, the newest last
};

// The file in a settings folder where a station keeps the last bundle it verified, to run it
// again after a restart or while the central store is away.
std::string KeptBundlePath(const std::string& settingsFile);

}  // namespace kiv::fleet
