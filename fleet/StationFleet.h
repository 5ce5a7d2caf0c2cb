#pragma once

// A station's place in the fleet, as its options and its settings give it: the keys it trusts,
// its group, and the bundle it runs (kept beside its settings across restarts).
//
//   [FLEET]
//   Trust=fleet.pub        the public keys bundles may be signed by: a file in the settings'
//                          folder (a name only), refused when others can write it
//   Group=line-3           the station's group, whose bundles it runs

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Verify.h"

namespace kiv::fleet {

struct TFleetChoice {
  std::string SettingsFile;          // Kiv-Tool.ini, whose folder holds the trust and kept files
  std::optional<std::string> Trust;  // --trust
  std::optional<std::string> Group;  // --group
};

struct TStationFleet {
  std::optional<std::string> TrustFile;  // nullopt: none named, no bundle can be taken
  std::string Group;                     // empty: none
};
// What the options give, the settings filling the rest; the reason when a setting's value cannot
// be used.
TOr<TStationFleet> StationFleetOf(const TFleetChoice& choice);

// The gate a station starts with: its trusted keys loaded and the bundle it kept offered again
// (said when refused). The reason when the trust file cannot be used; without one, a gate that
// trusts nothing.
using TSayLine = std::function<void(const std::string&)>;
TOr<std::unique_ptr<TBundleGate>> OpenGate(const TStationFleet& fleet,
                                           const std::string& settingsFile, const TSayLine& say);

// Offers a bundle's file to the gate; one it applies is kept beside the settings, so the station
// runs it again after a restart. A refusal is said once (TOffer::New), naming its kind.
TBundleGate::TOffer OfferAndKeep(TBundleGate& gate, const std::string& path,
                                 const std::string& settingsFile, const TSayLine& say);
// The same for bytes from elsewhere (the central store).
TBundleGate::TOffer OfferAndKeepBytes(TBundleGate& gate, std::string_view bytes,
                                      const std::string& settingsFile, const TSayLine& say);

// A station's fleet side as it starts: where it stands, and its gate (null when no trust file is
// named: it then runs no bundle), with the bundle it kept offered again and then bundle (--bundle)
// offered. A bundle given without a trust file, in a build that verifies nothing, or refused
// where mustTake (kivprog test and update: nothing is run) is the error; a station says the
// refusal and runs what it ran.
struct TFleetStart {
  TStationFleet Fleet;
  std::unique_ptr<TBundleGate> Gate;
  std::shared_ptr<const TVerifiedBundle> Running() const {
    return Gate ? Gate->Running() : nullptr;
  }
};
TOr<TFleetStart> StartFleet(const TFleetChoice& choice, const std::optional<std::string>& bundle,
                            bool mustTake, const TSayLine& say);

// The keys a station trusts against those it recorded last, beside its settings
// (Kiv-Trusted.txt, a line per key: its id as minisign shows it and its SHA-256). Each key is
// told by its id and its SHA-256 (a key replaced under the same id is one removed, one added).
struct TTrustedKey {
  std::string Id;      // KeyIdText
  std::string Sha256;  // of the public key's 32 bytes
  bool operator==(const TTrustedKey&) const = default;
  auto operator<=>(const TTrustedKey&) const = default;
};
struct TTrustChange {
  std::vector<TTrustedKey> Added, Removed;
  std::vector<TTrustedKey> Now;  // what to record once the change is on record
  bool Empty() const { return Added.empty() && Removed.empty(); }
};
std::string TrustRecordPath(const std::string& settingsFile);
// Nothing recorded yet (a station's first start with keys): every key is added.
TTrustChange TrustChangeSinceRecorded(const TTrust& trust, const std::string& settingsFile);
// Records the keys now trusted; the reason when it could not.
std::optional<std::string> RecordTrust(const std::vector<TTrustedKey>& now,
                                       const std::string& settingsFile);

}  // namespace kiv::fleet
