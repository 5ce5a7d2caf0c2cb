#include "BundleCommand.h"

#include <chrono>
#include <filesystem>
#include <iostream>

#include "Bundle.h"
#include "FileModes.h"
#include "Format.h"
#include "Image.h"
#include "ImageFile.h"
#include "LimitsFile.h"
#include "Minisign.h"
#include "Record.h"
#include "Terminal.h"
#include "Verify.h"
#include "WholeFile.h"

namespace kiv::cli {

namespace {

using namespace fleet;
namespace Cmd = options::Cmd;

int Say(const std::string& line, int exit) {
  std::cerr << "kivprog: " << TerminalText(line) << "\n";
  return exit;
}

int Make(const options::TBundleMakeCommand& m) {
  TBundle b;
  b.Name = m.Name;
  b.Version = m.Version;
  b.CreatedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  b.Policies.Job = m.Job;
  b.Policies.PowerIndex = m.PowerIndex;
  b.Policies.NoDowngrade = m.NoDowngrade;
  b.Policies.RequireRecord = m.RequireRecord;
  if (const auto& limits = m.Limits) {
    auto text = ReadSmallFile(*limits, MaxLimitsBytes);
    if (const auto* why = std::get_if<TWhy>(&text)) return Say(*limits + ": " + why->Text, 64);
    auto parsed = ParseLimits(std::get<std::string>(text), *limits);
    if (const auto* error = std::get_if<TLimitsError>(&parsed)) return Say(error->Text, 64);
    b.Limits = std::get<std::string>(std::move(text));
  } else {
    b.Limits = LimitsText(BuiltInLimits());
  }
  if (const auto& image = m.Image) {
    auto loaded = LoadImageFile(*image, m.Sha256.value_or(""));
    if (const auto* why = std::get_if<std::string>(&loaded)) return Say(*why, 64);
    b.Image = std::get<std::vector<std::uint8_t>>(std::move(loaded));
    if (b.Image->size() > MaxImageBytes) return Say(*image + ": larger than a bundle holds", 64);
  }
  const TBundleFile file = MakeBundleFile(b);
  const std::string& out = m.Out;
  if (auto why = files::ReplaceWhole(out, file.Text())) return Say(out + ": " + *why, 2);
  std::cout << "written:  " << TerminalText(out)
            << " (unsigned)\nbundle:   " << TerminalText(b.Name) << " version " << b.Version
            << "\nsha256:   " << file.Sha256 << "\n";
  return 0;
}

const char* YesNo(bool b) {
  return b ? "yes" : "no";
}

int Show(const options::TBundleShowCommand& c) {
  auto read = LoadBundle(c.Bundle);
  if (const auto* why = std::get_if<TWhy>(&read)) return Say(why->Text, 64);
  const TBundleFile& f = std::get<TBundleFile>(read);
  const TBundle& b = f.Bundle;
  std::cout << "bundle:          " << TerminalText(c.Bundle) << "\n"
            << "name:            " << TerminalText(b.Name) << "\n"
            << "version:         " << b.Version << "\n"
            << "created:         " << results::IsoTime(b.CreatedMs) << "\n"
            << "sha256:          " << f.Sha256 << " (of what is signed)\n"
            << "job:             " << JobName(b.Policies.Job) << "\n"
            << "supply:          " << (b.Policies.PowerIndex == 0 ? "3.3" : "5") << " V\n"
            << "no-downgrade:    " << YesNo(b.Policies.NoDowngrade) << "\n"
            << "require-record:  " << YesNo(b.Policies.RequireRecord) << "\n";
  auto limits = ParseLimits(b.Limits, "limits");
  std::cout << "limits:          ";
  if (const auto* table = std::get_if<TLimitTable>(&limits))
    std::cout << TerminalText(table->Id.Name) << " " << TerminalText(table->Id.Version);
  else
    std::cout << "(unusable: " << TerminalText(std::get<TLimitsError>(limits).Text) << ")";
  std::cout << ", " << b.Limits.size() << " bytes\n"
            << "limits sha256:   " << f.LimitsSha256 << "\n";
  if (b.Image) {
    const TBiosInfo info = UnscrambleRecord(b.Image->data(), b.Image->size());
    std::cout << "image:           version " << VersionText(info.Version) << ", "
              << TerminalText(Text16(info.ProgInfo)) << ", " << b.Image->size() << " bytes\n"
              << "image sha256:    " << f.ImageSha256 << "\n";
  } else {
    std::cout << "image:           none (the carried one)\n";
  }
  if (f.Signature)
    std::cout << "signed by key:   " << KeyIdText(f.Signature->KeyId)
              << (f.Signature->Prehashed ? "" : " (legacy form)") << "\n"
              << "trusted comment: " << TerminalText(f.Signature->TrustedComment) << "\n";
  else
    std::cout << "signed by key:   none (unsigned)\n";
  return 0;
}

int Keygen(const options::TBundleKeygenCommand& c) {
  if (!SigningAvailable()) return Say(NoSigning, 64);
  const std::string &pub = c.Public, &secret = c.Secret;
  for (const std::string& file : {pub, secret}) {
    std::error_code ec;
    if (std::filesystem::symlink_status(std::u8string(file.begin(), file.end()), ec).type() !=
        std::filesystem::file_type::not_found)
      return Say(file + " is there already; no key file is ever replaced", 64);
  }
  auto pair = NewKeyPair();
  if (const auto* why = std::get_if<TWhy>(&pair)) return Say(why->Text, 64);
  const auto& [publicKey, secretKey] = std::get<0>(pair);
  if (auto why = WritePrivateFile(secret, SecretKeyFileText(secretKey)))
    return Say(secret + ": " + *why, 2);
  if (auto why = WriteNewFile(pub, PublicKeyFileText(publicKey))) return Say(pub + ": " + *why, 2);
  std::cout << "key:     " << KeyIdText(publicKey.Id) << "\npublic:  " << TerminalText(pub)
            << " (for the stations: --trust or [FLEET] Trust=)\nsecret:  " << TerminalText(secret)
            << " (mode 0600; keep it off the stations)\n";
  return 0;
}

int SignBundle(const options::TBundleSignCommand& c) {
  if (!SigningAvailable()) return Say(NoSigning, 64);
  auto read = LoadBundle(c.Bundle);
  if (const auto* why = std::get_if<TWhy>(&read)) return Say(why->Text, 64);
  TBundleFile& f = std::get<TBundleFile>(read);
  const std::string& keyFile = c.Key;
  if (auto why = OthersMayRead(keyFile)) return Say(keyFile + ": " + *why, 64);
  auto keyText = ReadSmallFile(keyFile, MaxKeyFileBytes);
  if (const auto* why = std::get_if<TWhy>(&keyText)) return Say(keyFile + ": " + why->Text, 64);
  auto encrypted = SecretKeyEncrypted(std::get<std::string>(keyText));
  if (const auto* why = std::get_if<TWhy>(&encrypted)) return Say(keyFile + ": " + why->Text, 64);
  std::string password;
  if (std::get<bool>(encrypted)) {
    auto line = ReadSecretLine("Password: ", MaxPasswordBytes);
    if (!line) return Say(keyFile + " is encrypted: its password goes to standard input", 64);
    password = std::move(*line);
  }
  auto key = ParseSecretKey(std::get<std::string>(keyText), password);
  std::fill(password.begin(), password.end(), '\0');
  if (const auto* why = std::get_if<TWhy>(&key)) return Say(keyFile + ": " + why->Text, 64);
  const TSecretKey& secret = std::get<TSecretKey>(key);
  auto signature = Sign(f.Payload, secret, BundleTrustedComment(f),
                        "signature from kivprog, key " + KeyIdText(secret.Id));
  if (const auto* why = std::get_if<TWhy>(&signature)) return Say(why->Text, 64);
  f.Signature = std::get<TSignature>(std::move(signature));
  const std::string& out = c.Out;
  if (auto why = files::ReplaceWhole(out, f.Text())) return Say(out + ": " + *why, 2);
  std::cout << "signed:  " << TerminalText(out) << "\nkey:     " << KeyIdText(secret.Id)
            << "\nbundle:  " << TerminalText(f.Bundle.Name) << " version " << f.Bundle.Version
            << "\n";
  return 0;
}

int Verify(const options::TBundleVerifyCommand& c) {
  if (!SigningAvailable()) return Say(NoSigning, 64);
  auto trust = LoadTrust(c.Trust);
  if (const auto* why = std::get_if<TWhy>(&trust)) return Say(why->Text, 64);
  const auto verified = VerifyBundleFile(c.Bundle, std::get<TTrust>(trust));
  if (const auto* refusal = std::get_if<TRefusal>(&verified))
    return Say(std::string("refused (") + RefusalKindName(refusal->Kind) + "): " + refusal->Why, 2);
  const auto& bundle = std::get<std::shared_ptr<const TVerifiedBundle>>(verified);
  std::cout << "verified: " << TerminalText(c.Bundle)
            << "\nbundle:   " << TerminalText(bundle->Id().Name) << " version "
            << bundle->Id().Version << "\nkey:      " << KeyIdText(bundle->SignedBy)
            << "\nsha256:   " << bundle->Id().Sha256 << "\n";
  return 0;
}

// Parses the command line into its typed form, then runs what it asks.
template <class TCommand>
int Run(const options::TResult<TCommand>& parsed, int (*run)(const TCommand&)) {
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  return run(std::get<TCommand>(parsed));
}

}  // namespace

int BundleCommand(options::TCommands command, const std::vector<std::string>& args) {
  switch (command) {
    case Cmd::BundleMake:
      return Run(options::ParseBundleMakeCommand(args), Make);
    case Cmd::BundleShow:
      return Run(options::ParseBundleShowCommand(args), Show);
    case Cmd::BundleKeygen:
      return Run(options::ParseBundleKeygenCommand(args), Keygen);
    case Cmd::BundleSign:
      return Run(options::ParseBundleSignCommand(args), SignBundle);
    case Cmd::BundleVerify:
      return Run(options::ParseBundleVerifyCommand(args), Verify);
  }
  return options::UsageError(options::Cmd::Kivprog, "unknown bundle command");
}

}  // namespace kiv::cli
