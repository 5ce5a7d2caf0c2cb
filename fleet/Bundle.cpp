#include "Bundle.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Base64.h"
#include "MinisignForm.h"
#include "Outcome.h"
#include "Sha256.h"

namespace kiv::fleet {

namespace {

using nlohmann::json;

const char* SupplyWord(int index) {
  return index == 0 ? "3.3" : "5";
}

std::string HashOf(const std::vector<std::uint8_t>& bytes) {
  return Sha256Hex(bytes.data(), bytes.size());
}

std::string PayloadWith(const TBundle& b, const std::string& limitsSha256,
                        const std::string& imageSha256) {
  json j = json::object();
  j["kind"] = "kiv-bundle";
  j["format"] = BundleFormat;
  j["name"] = b.Name;
  j["version"] = b.Version;
  j["createdMs"] = b.CreatedMs;
  j["policies"] = {{"job", JobName(b.Policies.Job)},
                   {"supply", SupplyWord(b.Policies.PowerIndex)},
                   {"noDowngrade", b.Policies.NoDowngrade},
                   {"requireRecord", b.Policies.RequireRecord}};
  j["limits"] = {{"sha256", limitsSha256}, {"size", b.Limits.size()}, {"base64", Base64(b.Limits)}};
  if (b.Image)
    j["image"] = {{"sha256", imageSha256},
                  {"size", b.Image->size()},
                  {"base64", Base64(b.Image->data(), b.Image->size())}};
  else
    j["image"] = nullptr;
  return j.dump() + "\n";
}

// Nesting deeper than the bundle's own would only cost a recursive reader its stack.
bool ShallowJson(std::string_view text, int deepest) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') {
      if (++depth > deepest) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The object's keys are exactly these.
bool HasKeys(const json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object() || j.size() != keys.size()) return false;
  for (const char* key : keys)
    if (!j.contains(key)) return false;
  return true;
}

bool IsHash(const json& j) {
  return j.is_string() && IsSha256Hex(j.get<std::string>());
}

// A file's bytes in the bundle: its stated hash and size, and the bytes, within most.
TOr<std::string> Content(const json& j, const char* what, std::size_t most, std::string& sha256) {
  if (!HasKeys(j, {"sha256", "size", "base64"}) || !IsHash(j["sha256"]) ||
      !j["size"].is_number_unsigned() || !j["base64"].is_string())
    return TWhy{std::string("its ") + what + " is not in the bundle's form"};
  if (j["size"].get<std::uint64_t>() > most ||
      j["base64"].get_ref<const std::string&>().size() > (most + 2) / 3 * 4)
    return TWhy{std::string("its ") + what + " is larger than " + std::to_string(most) + " bytes"};
  const auto bytes = FromBase64(j["base64"].get_ref<const std::string&>());
  if (!bytes) return TWhy{std::string("its ") + what + " is not base64"};
  if (bytes->size() != j["size"].get<std::uint64_t>())
    return TWhy{std::string("its ") + what + "'s size is not what it states"};
  sha256 = j["sha256"].get<std::string>();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::string> BundleNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  return IdentityValueProblem(name);
}

std::string BundlePayload(const TBundle& b) {
  return PayloadWith(b, Sha256Hex(b.Limits), b.Image ? HashOf(*b.Image) : std::string());
}

std::string TBundleFile::Text() const {
  return Signature ? Payload + SignatureText(*Signature) : Payload;
}

TBundleFile MakeBundleFile(const TBundle& bundle) {
  TBundleFile f;
  f.Bundle = bundle;
  f.LimitsSha256 = Sha256Hex(bundle.Limits);
  f.ImageSha256 = bundle.Image ? HashOf(*bundle.Image) : std::string();
  f.Payload = PayloadWith(bundle, f.LimitsSha256, f.ImageSha256);
  f.Sha256 = Sha256Hex(f.Payload);
  return f;
}

std::string BundleTrustedComment(const TBundleFile& f) {
  return "kiv-bundle " + f.Bundle.Name + " version " + std::to_string(f.Bundle.Version) +
         " sha256 " + f.Sha256;
}

TOr<TBundleFile> ReadBundle(std::string_view bytes) {
  if (bytes.size() > MaxBundleBytes)
    return TWhy{"larger than " + std::to_string(MaxBundleBytes >> 20) + " MiB"};
  // The payload is one line; a signature, when there is one, is the four lines after it.
  const std::size_t end = bytes.find('\n');
  if (end == bytes.npos) return TWhy{"not a bundle (no line end)"};
  TBundleFile f;
  f.Payload = std::string(bytes.substr(0, end + 1));
  const std::string_view rest = bytes.substr(end + 1);
  if (!rest.empty()) {
    auto signature = ParseSignature(rest);
    if (const auto* why = std::get_if<TWhy>(&signature)) return *why;
    f.Signature = std::get<TSignature>(std::move(signature));
  }
  if (!ShallowJson(f.Payload, 2)) return TWhy{"not a bundle"};
  const json j = json::parse(f.Payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("kind", json()) != "kiv-bundle")
    return TWhy{"not a bundle"};
  // A const object's missing key must never be looked up: every key is asked for first.
  if (!j.contains("format") || !j["format"].is_number_unsigned() ||
      j["format"].get<std::uint64_t>() != BundleFormat)
    return TWhy{"a bundle of a format this program does not know"};
  if (!HasKeys(j,
               {"kind", "format", "name", "version", "createdMs", "policies", "limits", "image"}))
    return TWhy{"not in the bundle's form (its keys)"};
  TBundle& b = f.Bundle;
  if (!j["name"].is_string()) return TWhy{"its name is not text"};
  b.Name = j["name"].get<std::string>();
  if (const auto why = BundleNameProblem(b.Name)) return TWhy{"its name " + *why};
  if (!j["version"].is_number_unsigned() || j["version"].get<std::uint64_t>() < 1 ||
      j["version"].get<std::uint64_t>() > std::uint64_t(MaxBundleVersion))
    return TWhy{"its version is no whole number from 1 to " + std::to_string(MaxBundleVersion)};
  b.Version = j["version"].get<std::int64_t>();
  if (!j["createdMs"].is_number_integer()) return TWhy{"its creation time is no number"};
  b.CreatedMs = j["createdMs"].get<std::int64_t>();
  const json& p = j["policies"];
  if (!HasKeys(p, {"job", "supply", "noDowngrade", "requireRecord"}) || !p["job"].is_string() ||
      !p["supply"].is_string() || !p["noDowngrade"].is_boolean() ||
      !p["requireRecord"].is_boolean())
    return TWhy{"its policies are not in the bundle's form"};
  const auto job = ParseJob(p["job"].get<std::string>());
  if (!job) return TWhy{"its job is none of test, update, update+test"};
  b.Policies.Job = *job;
  const std::string supply = p["supply"].get<std::string>();
  if (supply != "3.3" && supply != "5") return TWhy{"its supply is neither 3.3 nor 5"};
  b.Policies.PowerIndex = supply == "3.3" ? 0 : 1;
  b.Policies.NoDowngrade = p["noDowngrade"].get<bool>();
  b.Policies.RequireRecord = p["requireRecord"].get<bool>();
  auto limits = Content(j["limits"], "limits file", MaxLimitsBytes, f.LimitsSha256);
  if (const auto* why = std::get_if<TWhy>(&limits)) return *why;
  b.Limits = std::get<std::string>(std::move(limits));
  if (!j["image"].is_null()) {
    auto image = Content(j["image"], "image", MaxImageBytes, f.ImageSha256);
    if (const auto* why = std::get_if<TWhy>(&image)) return *why;
    const std::string& bytes = std::get<std::string>(image);
    b.Image = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // One bundle, one text: anything written otherwise (spaces, keys twice, another order) is not
  // what this program signs.
  if (PayloadWith(b, f.LimitsSha256, f.ImageSha256) != f.Payload)
    return TWhy{"not in the bundle's own form"};
  f.Sha256 = Sha256Hex(f.Payload);
  return f;
}

TOr<std::string> ReadSmallFile(const std::string& path, std::size_t most) {
  namespace fs = std::filesystem;
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  if (ec || !fs::exists(status)) return TWhy{"no such file, or it cannot be read"};
  if (!fs::is_regular_file(status)) return TWhy{"not a regular file"};
  const auto size = fs::file_size(p, ec);
  if (ec) return TWhy{"cannot be read"};
  if (size > most) return TWhy{"larger than " + std::to_string(most) + " bytes"};
  std::ifstream in(p, std::ios::binary);
  if (!in) return TWhy{"cannot be read"};
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return TWhy{"cannot be read"};
  if (text.size() > most) return TWhy{"larger than " + std::to_string(most) + " bytes"};
  return text;
}

TOr<TBundleFile> LoadBundle(const std::string& path) {
  auto text = ReadSmallFile(path, MaxBundleBytes);
  if (const auto* why = std::get_if<TWhy>(&text)) return TWhy{path + ": " + why->Text};
  auto file = ReadBundle(std::get<std::string>(text));
  if (const auto* why = std::get_if<TWhy>(&file)) return TWhy{path + ": " + why->Text};
  return file;
}

}  // namespace kiv::fleet
