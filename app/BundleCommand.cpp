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
using options::TGiven;
namespace Cmd = options::Cmd;

int Say(const std::string& line, int exit) {
  std::cerr << "kivprog: " << TerminalText(line) << "\n";
  return exit;
}

// The one bundle file a command takes as its plain argument.
std::optional<std::string> OneFile(options::TCommands command, const TGiven& given, int& exit) {
  if (given.Plain.size() != 1) {
    exit = options::UsageError(
        command, given.Plain.empty() ? "no bundle file given" : "one bundle file at a time");
    return std::nullopt;
  }
  return given.Plain[0];
}

int Make(const TGiven& g) {
  TBundle b;
  b.Name = *g.Value("--name");
  if (const auto why = BundleNameProblem(b.Name))
    return options::UsageError(Cmd::BundleMake, "--name " + *why);
  const std::string version = *g.Value("--version");
  if (version.empty() || version.size() > 16 ||
      version.find_first_not_of("0123456789") != version.npos ||
      (b.Version = std::stoll(version)) < 1 || b.Version > MaxBundleVersion)
    return options::UsageError(Cmd::BundleMake, "--version takes a whole number from 1 to " +
                                                    std::to_string(MaxBundleVersion));
  b.CreatedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  b.Policies.Job = ParseJob(g.Value("--job").value_or("test")).value_or(TJob::Test);
  b.Policies.PowerIndex = g.Value("--power").value_or("3.3") == "3.3" ? 0 : 1;
  b.Policies.NoDowngrade = g.Has("--no-downgrade");
  b.Policies.RequireRecord = g.Has("--require-record");
  if (auto why = options::CheckImageOptions(g.Value("--image"), g.Value("--sha256")))
    return options::UsageError(Cmd::BundleMake, *why);
  if (const auto limits = g.Value("--limits")) {
    auto text = ReadSmallFile(*limits, MaxLimitsBytes);
    if (const auto* why = std::get_if<TWhy>(&text)) return Say(*limits + ": " + why->Text, 64);
    auto parsed = ParseLimits(std::get<std::string>(text), *limits);
    if (const auto* error = std::get_if<TLimitsError>(&parsed)) return Say(error->Text, 64);
    b.Limits = std::get<std::string>(std::move(text));
  } else {
    b.Limits = LimitsText(BuiltInLimits());
  }
  if (const auto image = g.Value("--image")) {
    auto loaded = LoadImageFile(*image, g.Value("--sha256").value_or(""));
    if (const auto* why = std::get_if<std::string>(&loaded)) return Say(*why, 64);
    b.Image = std::get<std::vector<std::uint8_t>>(std::move(loaded));
    if (b.Image->size() > MaxImageBytes) return Say(*image + ": larger than a bundle holds", 64);
  }
  const TBundleFile file = MakeBundleFile(b);
  const std::string out = *g.Value("--out");
  if (auto why = files::ReplaceWhole(out, file.Text())) return Say(out + ": " + *why, 2);
  std::cout << "written:  " << TerminalText(out)
            << " (unsigned)\nbundle:   " << TerminalText(b.Name) << " version " << b.Version
            << "\nsha256:   " << file.Sha256 << "\n";
  return 0;
}

const char* YesNo(bool b) {
  return b ? "yes" : "no";
}

int Show(const TGiven& g) {
  int exit = 0;
  const auto path = OneFile(Cmd::BundleShow, g, exit);
  if (!path) return exit;
  auto read = LoadBundle(*path);
  if (const auto* why = std::get_if<TWhy>(&read)) return Say(why->Text, 64);
  const TBundleFile& f = std::get<TBundleFile>(read);
  const TBundle& b = f.Bundle;
  std::cout << "bundle:          " << TerminalText(*path) << "\n"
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

int Keygen(const TGiven& g) {
  if (!SigningAvailable()) return Say(NoSigning, 64);
  const std::string pub = *g.Value("--public"), secret = *g.Value("--secret");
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

int SignBundle(const TGiven& g) {
  int exit = 0;
  const auto path = OneFile(Cmd::BundleSign, g, exit);
  if (!path) return exit;
  if (!SigningAvailable()) return Say(NoSigning, 64);
  auto read = LoadBundle(*path);
  if (const auto* why = std::get_if<TWhy>(&read)) return Say(why->Text, 64);
  TBundleFile& f = std::get<TBundleFile>(read);
  const std::string keyFile = *g.Value("--key");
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
  const std::string out = g.Value("--out").value_or(*path);
  if (auto why = files::ReplaceWhole(out, f.Text())) return Say(out + ": " + *why, 2);
  std::cout << "signed:  " << TerminalText(out) << "\nkey:     " << KeyIdText(secret.Id)
            << "\nbundle:  " << TerminalText(f.Bundle.Name) << " version " << f.Bundle.Version
            << "\n";
  return 0;
}

int Verify(const TGiven& g) {
  int exit = 0;
  const auto path = OneFile(Cmd::BundleVerify, g, exit);
  if (!path) return exit;
  if (!SigningAvailable()) return Say(NoSigning, 64);
  auto trust = LoadTrust(*g.Value("--trust"));
  if (const auto* why = std::get_if<TWhy>(&trust)) return Say(why->Text, 64);
  const auto verified = VerifyBundleFile(*path, std::get<TTrust>(trust));
  if (const auto* refusal = std::get_if<TRefusal>(&verified))
    return Say(std::string("refused (") + RefusalKindName(refusal->Kind) + "): " + refusal->Why, 2);
  const auto& bundle = std::get<std::shared_ptr<const TVerifiedBundle>>(verified);
  std::cout << "verified: " << TerminalText(*path)
            << "\nbundle:   " << TerminalText(bundle->Id().Name) << " version "
            << bundle->Id().Version << "\nkey:      " << KeyIdText(bundle->SignedBy)
            << "\nsha256:   " << bundle->Id().Sha256 << "\n";
  return 0;
}

}  // namespace

int BundleCommand(options::TCommands command, const std::vector<std::string>& args) {
  const auto given = options::Parse(command, {args.begin() + 2, args.end()});
  if (const auto* done = std::get_if<options::TExit>(&given)) return done->Status;
  const TGiven& g = std::get<TGiven>(given);
  switch (command) {
    case Cmd::BundleMake:
      return Make(g);
    case Cmd::BundleShow:
      return Show(g);
    case Cmd::BundleKeygen:
      return Keygen(g);
    case Cmd::BundleSign:
      return SignBundle(g);
    case Cmd::BundleVerify:
      return Verify(g);
  }
  return options::UsageError(options::Cmd::Kivprog, "unknown bundle command");
}

}  // namespace kiv::cli
