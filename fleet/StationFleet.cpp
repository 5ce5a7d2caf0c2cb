#include "StationFleet.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "IniFile.h"
#include "Sha256.h"
#include "WholeFile.h"

namespace kiv::fleet {

namespace {

std::string FolderOf(const std::string& file) {
  const std::size_t slash = file.find_last_of("/\\");
  return slash == file.npos ? std::string() : file.substr(0, slash + 1);
}

void Keep(const TBundleGate::TOffer& offer, const std::string& settingsFile, const TSayLine& say) {
  if (offer.Result != TBundleGate::TOffer::Applied) return;
  const std::string kept = KeptBundlePath(settingsFile);
  if (auto why = files::ReplaceWhole(kept, offer.Bundle->File.Text()))
    if (say) say("the bundle applied could not be kept in " + kept + ": " + *why);
}

void SayRefusal(const TBundleGate::TOffer& offer, const TSayLine& say) {
  if (offer.Result == TBundleGate::TOffer::Refused && offer.New && say)
    say("bundle refused (" + std::string(RefusalKindName(offer.Refusal->Kind)) +
        "): " + offer.Refusal->Why +
        (offer.Bundle ? "; still running bundle " + offer.Bundle->Id().Name + " version " +
                            std::to_string(offer.Bundle->Id().Version)
                      : std::string()));
}

}  // namespace

TOr<TStationFleet> StationFleetOf(const TFleetChoice& choice) {
  const TIniFile settings(choice.SettingsFile);
  TStationFleet fleet;
  if (choice.Trust) {
    fleet.TrustFile = *choice.Trust;
  } else if (const auto name = settings.Find("FLEET", "Trust"); name && !name->empty()) {
    // A name only: the trust lives beside the settings, where the station's own files are.
    if (name->find_first_of("/\\") != name->npos || *name == "." || *name == "..")
      return TWhy{choice.SettingsFile + ": [FLEET] Trust=" + *name +
                  " must name a file in the settings' folder (a name, no path)"};
    fleet.TrustFile = FolderOf(choice.SettingsFile) + *name;
  }
  if (choice.Group) {
    fleet.Group = *choice.Group;
  } else if (const auto group = settings.Find("FLEET", "Group")) {
    if (const auto why = IdentityValueProblem(*group))
      return TWhy{choice.SettingsFile + ": [FLEET] Group " + *why};
    fleet.Group = *group;
  }
  return fleet;
}

TOr<std::unique_ptr<TBundleGate>> OpenGate(const TStationFleet& fleet,
                                           const std::string& settingsFile, const TSayLine& say) {
  if (!fleet.TrustFile) return std::make_unique<TBundleGate>(TTrust{});
  auto trust = LoadTrust(*fleet.TrustFile);
  if (const auto* why = std::get_if<TWhy>(&trust)) return *why;
  auto gate = std::make_unique<TBundleGate>(std::get<TTrust>(std::move(trust)));
  const std::string kept = KeptBundlePath(settingsFile);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(std::u8string(kept.begin(), kept.end())), ec)) {
    const auto offer = gate->OfferFile(kept);
    SayRefusal(offer, [&](const std::string& line) {
      if (say) say("the bundle kept from before is not run: " + line);
    });
  }
  return gate;
}

TBundleGate::TOffer OfferAndKeep(TBundleGate& gate, const std::string& path,
                                 const std::string& settingsFile, const TSayLine& say) {
  auto offer = gate.OfferFile(path);
  SayRefusal(offer, say);
  Keep(offer, settingsFile, say);
  return offer;
}

TBundleGate::TOffer OfferAndKeepBytes(TBundleGate& gate, std::string_view bytes,
                                      const std::string& settingsFile, const TSayLine& say) {
  auto offer = gate.Offer(bytes);
  SayRefusal(offer, say);
  Keep(offer, settingsFile, say);
  return offer;
}

TOr<TFleetStart> StartFleet(const TFleetChoice& choice, const std::optional<std::string>& bundle,
                            bool mustTake, const TSayLine& say) {
  auto fleet = StationFleetOf(choice);
  if (const auto* why = std::get_if<TWhy>(&fleet)) return *why;
  TFleetStart start;
  start.Fleet = std::get<TStationFleet>(std::move(fleet));
  if (bundle && !SigningAvailable()) return TWhy{NoSigning};
  if (bundle && !start.Fleet.TrustFile)
    return TWhy{
        "--bundle needs the keys a bundle may be signed by: --trust FILE, or [FLEET] "
        "Trust= in " +
        choice.SettingsFile};
  if (!start.Fleet.TrustFile || !SigningAvailable()) return start;
  auto gate = OpenGate(start.Fleet, choice.SettingsFile, say);
  if (const auto* why = std::get_if<TWhy>(&gate)) return *why;
  start.Gate = std::get<std::unique_ptr<TBundleGate>>(std::move(gate));
  if (bundle) {
    const auto offer =
        OfferAndKeep(*start.Gate, *bundle, choice.SettingsFile, mustTake ? TSayLine{} : say);
    if (mustTake && offer.Result == TBundleGate::TOffer::Refused)
      return TWhy{"bundle refused (" + std::string(RefusalKindName(offer.Refusal->Kind)) +
                  "): " + offer.Refusal->Why + "; nothing is run"};
  }
  return start;
}

std::string TrustRecordPath(const std::string& settingsFile) {
  return FolderOf(settingsFile) + "Kiv-Trusted.txt";
}

TTrustChange TrustChangeSinceRecorded(const TTrust& trust, const std::string& settingsFile) {
  TTrustChange change;
  for (const TPublicKey& key : trust.Keys)
    change.Now.push_back({KeyIdText(key.Id), Sha256Hex(key.Key.data(), key.Key.size())});
  std::sort(change.Now.begin(), change.Now.end());
  change.Now.erase(std::unique(change.Now.begin(), change.Now.end()), change.Now.end());
  // The station's own file, bounded all the same: a line it cannot read counts as no key.
  std::vector<TTrustedKey> before;
  const auto text = ReadSmallFile(TrustRecordPath(settingsFile), 64 * 1024);
  if (const auto* read = std::get_if<std::string>(&text)) {
    std::istringstream lines(*read);
    for (std::string id, sha; lines >> id >> sha;)
      if (id.size() == 16 && IsSha256Hex(sha)) before.push_back({id, sha});
  }
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  std::set_difference(change.Now.begin(), change.Now.end(), before.begin(), before.end(),
                      std::back_inserter(change.Added));
  std::set_difference(before.begin(), before.end(), change.Now.begin(), change.Now.end(),
                      std::back_inserter(change.Removed));
  return change;
}

std::optional<std::string> RecordTrust(const std::vector<TTrustedKey>& now,
                                       const std::string& settingsFile) {
  std::string text;
  for (const TTrustedKey& key : now)
    text += key.Id + " " + key.Sha256 + "\n";
  return files::ReplaceWhole(TrustRecordPath(settingsFile), text);
}

}  // namespace kiv::fleet
