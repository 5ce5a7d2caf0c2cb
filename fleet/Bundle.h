#pragma once

// A configuration bundle: everything a station runs by, in one file that a key signs as a whole.
//
//   { "kind": "kiv-bundle", "format": 1,
//     "name": "line-3", "version": 7, "createdMs": 1798707060000,
//     "policies": { "job": "update+test", "supply": "3.3", "noDowngrade": true,
//                   "requireRecord": false },
//     "limits": { "sha256": "...", "size": 812, "base64": "..." },
//     "image": { "sha256": "...", "size": 18920, "base64": "..." } | null }
//   untrusted comment: ...        the signature, when signed: four lines in minisign's form
//   base64 ...                    (Minisign.h) over every byte above them
//   trusted comment: ...
//   base64 ...
//
// The JSON is written on one line by BundlePayload and read back strictly: every key must be
// there and known, every value within its bounds, since a bundle comes from outside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Minisign.h"
#include "Outcome.h"

namespace kiv::fleet {

inline constexpr int BundleFormat = 1;
inline constexpr std::size_t MaxImageBytes = std::size_t{8} << 20;
inline constexpr std::size_t MaxLimitsBytes = 64 * 1024;
inline constexpr std::size_t MaxBundleBytes = std::size_t{12} << 20;
inline constexpr std::int64_t MaxBundleVersion = (std::int64_t{1} << 53) - 1;  // exact in JSON
inline constexpr std::size_t MaxBundleNameChars = MaxIdentityChars;

// How the station runs, as the bundle decides it.
struct TPolicies {
  TJob Job = TJob::Test;
  int PowerIndex = 0;  // 0: 3.3 V, 1: 5 V
  bool NoDowngrade = false;
  bool RequireRecord = false;
  bool operator==(const TPolicies&) const = default;
};

struct TBundle {
  std::string Name;
  std::int64_t Version = 1;  // only ever rises
  std::int64_t CreatedMs = 0;
  TPolicies Policies;
  std::string Limits;                              // the limits file's bytes (LimitsFile.h)
  std::optional<std::vector<std::uint8_t>> Image;  // nullopt: the programs' carried image
  bool operator==(const TBundle&) const = default;
};

// Why a bundle's name cannot be one (as IdentityValueProblem); nullopt when it can.
std::optional<std::string> BundleNameProblem(std::string_view name);

// The signed part of a bundle's file: one JSON line and its line feed.
std::string BundlePayload(const TBundle& bundle);

// A bundle's file as read: its signed bytes, what they hold, and its signature when it has one.
struct TBundleFile {
  std::string Payload;  // every byte before the signature
  TBundle Bundle;
  std::string Sha256;  // of Payload: the bundle's hash, as every run under it records it
  std::string LimitsSha256, ImageSha256;  // as the payload states them (ImageSha256 "": none)
  std::optional<TSignature> Signature;    // nullopt: unsigned

  TBundleId Id() const { return {Bundle.Name, Bundle.Version, Sha256}; }
  std::string Text() const;  // the file: payload, then the signature's lines
};

// Reads a bundle's file from its bytes: its form and bounds, not its signature or hashes
// (VerifyBundle). The hashes stated are kept as stated, for VerifyBundle to compare.
TOr<TBundleFile> ReadBundle(std::string_view bytes);
// Reads the file at path (UTF-8): only a regular file of at most MaxBundleBytes.
TOr<TBundleFile> LoadBundle(const std::string& path);
// An unsigned bundle's file, its hashes computed.
TBundleFile MakeBundleFile(const TBundle& bundle);

// The trusted comment a bundle's signature carries: its name, version and hash, which minisign
// shows after verifying it.
std::string BundleTrustedComment(const TBundleFile& file);

// Reads a small file whole, without waiting on anything but a regular file, refused beyond most
// bytes; the failure in words.
TOr<std::string> ReadSmallFile(const std::string& path, std::size_t most);

}  // namespace kiv::fleet
