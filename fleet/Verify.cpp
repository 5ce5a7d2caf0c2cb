#include "Verify.h"

#include "FileModes.h"
#include "Image.h"
#include "LimitsFile.h"
#include "Sha256.h"

namespace kiv::fleet {

namespace {

constexpr std::size_t MaxToldRefusals = 64;

TRefusal Refuse(TRefusalKind kind, std::string why) {
  return {kind, std::move(why)};
}

}  // namespace

const char* RefusalKindName(TRefusalKind kind) {
  switch (kind) {
    case TRefusalKind::Unreadable:
      return "unreadable";
    case TRefusalKind::Malformed:
      return "malformed";
    case TRefusalKind::Unsigned:
      return "unsigned";
    case TRefusalKind::UntrustedKey:
      return "untrusted-key";
    case TRefusalKind::BadSignature:
      return "bad-signature";
    case TRefusalKind::HashMismatch:
      return "hash-mismatch";
    case TRefusalKind::Unusable:
      return "unusable";
    case TRefusalKind::Rollback:
      return "rollback";
    case TRefusalKind::Unsupported:
      return "unsupported";
  }
  return "malformed";
}

TOr<TTrust> LoadTrust(const std::string& path) {
  if (auto why = OthersMayChange(path)) return TWhy{path + ": " + *why};
  auto text = ReadSmallFile(path, MaxKeyFileBytes);
  if (const auto* why = std::get_if<TWhy>(&text)) return TWhy{path + ": " + why->Text};
  auto keys = ParseTrust(std::get<std::string>(text));
  if (const auto* why = std::get_if<TWhy>(&keys))
    return TWhy{path + ": not a file of public keys: " + why->Text};
  return TTrust{path, std::get<std::vector<TPublicKey>>(std::move(keys))};
}

TVerifyResult VerifyBundle(std::string_view bytes, const TTrust& trust) {
  if (!SigningAvailable()) return Refuse(TRefusalKind::Unsupported, NoSigning);
  auto read = ReadBundle(bytes);
  if (const auto* why = std::get_if<TWhy>(&read)) return Refuse(TRefusalKind::Malformed, why->Text);
  TBundleFile& file = std::get<TBundleFile>(read);
  const std::string name =
      "bundle " + file.Bundle.Name + " version " + std::to_string(file.Bundle.Version);
  if (!file.Signature) return Refuse(TRefusalKind::Unsigned, name + " is not signed");
  switch (CheckSignature(file.Payload, *file.Signature, trust.Keys)) {
    case TSignatureCheck::UnknownKey:
      return Refuse(TRefusalKind::UntrustedKey, name + " is signed by key " +
                                                    KeyIdText(file.Signature->KeyId) +
                                                    ", which this station does not trust");
    case TSignatureCheck::Bad:
      return Refuse(TRefusalKind::BadSignature,
                    name + ": its signature does not hold (changed after it was signed?)");
    case TSignatureCheck::Good:
      break;
  }
  if (Sha256Hex(file.Bundle.Limits) != file.LimitsSha256)
    return Refuse(TRefusalKind::HashMismatch, name + ": its limits file's SHA-256 is not " +
                                                  file.LimitsSha256.substr(0, 12) + "...");
  if (file.Bundle.Image &&
      Sha256Hex(file.Bundle.Image->data(), file.Bundle.Image->size()) != file.ImageSha256)
    return Refuse(TRefusalKind::HashMismatch,
                  name + ": its image's SHA-256 is not " + file.ImageSha256.substr(0, 12) + "...");
  auto verified = std::make_shared<TVerifiedBundle>();
  auto limits = ParseLimits(file.Bundle.Limits, "the limits file of " + name);
  if (const auto* error = std::get_if<TLimitsError>(&limits))
    return Refuse(TRefusalKind::Unusable, error->Text);
  verified->Limits = std::get<TLimitTable>(std::move(limits));
  if (file.Bundle.Image) {
    if (auto why = CheckImage(*file.Bundle.Image, file.ImageSha256))
      return Refuse(TRefusalKind::Unusable, name + ": its image: " + *why);
    verified->Image = std::make_shared<const std::vector<std::uint8_t>>(*file.Bundle.Image);
  }
  verified->SignedBy = file.Signature->KeyId;
  verified->File = std::move(file);
  return std::shared_ptr<const TVerifiedBundle>(std::move(verified));
}

TVerifyResult VerifyBundleFile(const std::string& path, const TTrust& trust) {
  if (!SigningAvailable()) return Refuse(TRefusalKind::Unsupported, NoSigning);
  auto text = ReadSmallFile(path, MaxBundleBytes);
  if (const auto* why = std::get_if<TWhy>(&text))
    return Refuse(TRefusalKind::Unreadable, path + ": " + why->Text);
  TVerifyResult result = VerifyBundle(std::get<std::string>(text), trust);
  if (auto* refusal = std::get_if<TRefusal>(&result)) refusal->Why = path + ": " + refusal->Why;
  return result;
}

TBundleGate::TBundleGate(TTrust trust) : Trusted(std::move(trust)) {}

TBundleGate::TOffer TBundleGate::Offer(std::string_view bytes) {
  return Decide(VerifyBundle(bytes, Trusted), Sha256Hex(bytes));
}

TBundleGate::TOffer TBundleGate::OfferFile(const std::string& path) {
  auto text = ReadSmallFile(path, MaxBundleBytes);
  if (const auto* why = std::get_if<TWhy>(&text))
    return Decide(Refuse(TRefusalKind::Unreadable, path + ": " + why->Text), "file:" + path);
  const std::string& bytes = std::get<std::string>(text);
  TVerifyResult result = VerifyBundle(bytes, Trusted);
  if (auto* refusal = std::get_if<TRefusal>(&result)) refusal->Why = path + ": " + refusal->Why;
  return Decide(std::move(result), Sha256Hex(bytes));
}

TBundleGate::TOffer TBundleGate::Decide(TVerifyResult verified, const std::string& bytesSha256) {
  std::lock_guard lock(Mutex);
  TOffer offer;
  if (auto* bundle = std::get_if<std::shared_ptr<const TVerifiedBundle>>(&verified)) {
    const TBundleId id = (*bundle)->Id();
    if (Current && id.Version < Current->Id().Version)
      verified = Refuse(TRefusalKind::Rollback,
                        "bundle " + id.Name + " version " + std::to_string(id.Version) +
                            " is older than version " + std::to_string(Current->Id().Version) +
                            ", which this station runs");
    else if (Current && id.Version == Current->Id().Version && id.Sha256 != Current->Id().Sha256)
      verified = Refuse(TRefusalKind::Rollback,
                        "bundle " + id.Name + " version " + std::to_string(id.Version) +
                            " is not the version " + std::to_string(id.Version) +
                            " this station runs (its contents differ)");
    else if (Current && id.Version == Current->Id().Version) {
      offer.Result = TOffer::AlreadyRunning;
      offer.Bundle = Current;
      return offer;
    } else {
      Current = *bundle;
      offer.Result = TOffer::Applied;
      offer.Bundle = Current;
      return offer;
    }
  }
  offer.Result = TOffer::Refused;
  offer.Refusal = std::get<TRefusal>(std::move(verified));
  offer.Bundle = Current;
  const std::string told = std::string(RefusalKindName(offer.Refusal->Kind)) + " " + bytesSha256;
  for (const std::string& t : Told)
    if (t == told) offer.New = false;
  if (offer.New) {
    Told.push_back(told);
    if (Told.size() > MaxToldRefusals) Told.pop_front();
  }
  return offer;
}

std::shared_ptr<const TVerifiedBundle> TBundleGate::Running() const {
  std::lock_guard lock(Mutex);
  return Current;
}

std::optional<std::int64_t> TBundleGate::RunningVersion() const {
  std::lock_guard lock(Mutex);
  if (!Current) return std::nullopt;
  return Current->Id().Version;
}

std::string KeptBundlePath(const std::string& settingsFile) {
  const std::size_t slash = settingsFile.find_last_of("/\\");
  return (slash == settingsFile.npos ? std::string() : settingsFile.substr(0, slash + 1)) +
         "Kiv-Bundle.kivb";
}

}  // namespace kiv::fleet
