#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Base64.h"
#include "Bundle.h"
#include "CarriedImage.h"
#include "FileModes.h"
#include "Limits.h"
#include "Minisign.h"
#include "StationFleet.h"
#include "TempDir.h"
#include "Verify.h"

using namespace kiv;
using namespace kiv::fleet;

namespace {

TBundle Sample(std::int64_t version = 3) {
  TBundle b;
  b.Name = "line-3";
  b.Version = version;
  b.CreatedMs = 1798707060000;
  b.Policies = {TJob::UpdateTest, 1, true, true};
  b.Limits = LimitsText(BuiltInLimits());
  b.Image = CarriedImageBytes();
  return b;
}

struct TKeys {
  TPublicKey Public;
  TSecretKey Secret;
};
TKeys NewKeys() {
  auto pair = NewKeyPair();
  auto& keys = std::get<0>(pair);
  return {keys.first, keys.second};
}

// The file of a bundle whose payload is given, signed by key.
std::string SignedText(const std::string& payload, const TSecretKey& key) {
  auto signature = Sign(payload, key, "kiv-bundle test", "signature from a test");
  return payload + SignatureText(std::get<TSignature>(signature));
}

std::string SignedText(const TBundle& bundle, const TSecretKey& key) {
  return SignedText(MakeBundleFile(bundle).Payload, key);
}

}  // namespace

TEST(Base64, RoundTripsAndReadsOneSpellingOnly) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    const auto back = FromBase64(Base64(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
  for (const char* bad : {"QQ", "QQ=", "Q===", "QR==", "QUI=QUI=", "QU\nI=", "QUJ*"})
    EXPECT_FALSE(FromBase64(bad)) << bad;
}

TEST(BundleFile, ReadsBackWhatWasMadeWithEveryHash) {
  const TBundleFile made = MakeBundleFile(Sample());
  auto read = ReadBundle(made.Text());
  ASSERT_TRUE(std::holds_alternative<TBundleFile>(read)) << std::get<TWhy>(read).Text;
  const TBundleFile& f = std::get<TBundleFile>(read);
  EXPECT_EQ(f.Bundle, Sample());
  EXPECT_EQ(f.Sha256, made.Sha256);
  EXPECT_EQ(f.ImageSha256, made.ImageSha256);
  EXPECT_EQ(f.LimitsSha256, BuiltInLimits().Id.Sha256);  // as a run names the table
  EXPECT_FALSE(f.Signature);
  TBundle none = Sample();
  none.Image.reset();
  auto withoutImage = ReadBundle(MakeBundleFile(none).Text());
  ASSERT_TRUE(std::holds_alternative<TBundleFile>(withoutImage));
  EXPECT_FALSE(std::get<TBundleFile>(withoutImage).Bundle.Image);
}

// Every field of a bundle is outside input: each case is refused with its reason.
TEST(BundleFile, RefusesWhatIsNotABundleWithinItsBounds) {
  const std::string good = MakeBundleFile(Sample()).Payload;
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, t.npos) << from;
    return t.replace(at, from.size(), to);
  };
  TBundle longName = Sample();
  longName.Name = std::string(129, 'x');
  TBundle controlName = Sample();
  controlName.Name = "line\x01";
  const struct {
    std::string Text;
    std::string Why;
  } cases[] = {
      {"", "no line end"},
      {"{}\n", "not a bundle"},
      {"{\"kind\":\"kiv-bundle\"}\n", "format this program does not know"},
      {"{\"kind\":\"kiv-bundle\",\"format\":1}\n", "its keys"},
      {std::string(100000, '[') + "\n", "not a bundle"},
      {replaced("\"format\":1", "\"format\":2"), "format this program does not know"},
      {replaced("\"kind\":\"kiv-bundle\"", "\"kind\":\"kiv-bundle\",\"extra\":1"), "its keys"},
      {MakeBundleFile(longName).Payload, "longer than 128"},
      {MakeBundleFile(controlName).Payload, "control characters"},
      {replaced("\"version\":3", "\"version\":0"), "its version"},
      {replaced("\"version\":3", "\"version\":-3"), "its version"},
      {replaced("\"version\":3", "\"version\":9007199254740992"), "its version"},
      {replaced("\"version\":3", "\"version\":3.5"), "its version"},
      {replaced("\"job\":\"update+test\"", "\"job\":\"erase\""), "its job"},
      {replaced("\"supply\":\"5\"", "\"supply\":\"12\""), "its supply"},
      {replaced("\"noDowngrade\":true", "\"noDowngrade\":1"), "its policies"},
      {replaced("\"size\":18920", "\"size\":99999999"), "larger than"},
      {replaced("\"size\":18920", "\"size\":18921"), "size is not what it states"},
      {replaced("\"image\":{", "\"image\":{\"x\":1,"), "its image"},
      {replaced("{\"base64\"", "{ \"base64\""), "own form"},
      {good + "untrusted comment: x\nnot base64\n", "not a signature"},
      {good + "trailing\n", "not a signature"},
  };
  for (const auto& c : cases) {
    auto read = ReadBundle(c.Text);
    ASSERT_TRUE(std::holds_alternative<TWhy>(read)) << c.Why;
    EXPECT_NE(std::get<TWhy>(read).Text.find(c.Why), std::string::npos)
        << c.Why << ": " << std::get<TWhy>(read).Text;
  }
  EXPECT_TRUE(std::holds_alternative<TWhy>(ReadBundle(std::string(MaxBundleBytes + 1, ' '))));
}

TEST(Keys, FilesRoundTripAndAreCheckedWhole) {
  const TKeys keys = NewKeys();
  auto pub =
      ParseTrust(PublicKeyFileText(keys.Public) + "\n" + PublicKeyFileText(NewKeys().Public));
  ASSERT_TRUE(std::holds_alternative<std::vector<TPublicKey>>(pub));
  EXPECT_EQ(std::get<0>(pub).size(), 2u);
  EXPECT_EQ(std::get<0>(pub)[0], keys.Public);
  EXPECT_NE(PublicKeyFileText(keys.Public).find(KeyIdText(keys.Public.Id)), std::string::npos);

  const std::string secretText = SecretKeyFileText(keys.Secret);
  EXPECT_EQ(std::get<bool>(SecretKeyEncrypted(secretText)), false);
  auto secret = ParseSecretKey(secretText);
  ASSERT_TRUE(std::holds_alternative<TSecretKey>(secret));
  EXPECT_EQ(PublicOf(std::get<TSecretKey>(secret)), keys.Public);
  // One bit of the key changed: its checksum says so.
  std::string damaged = secretText;
  char& c = damaged[damaged.size() - 40];
  c = c == 'A' ? 'B' : 'A';
  auto bad = ParseSecretKey(damaged);
  ASSERT_TRUE(std::holds_alternative<TWhy>(bad));
  EXPECT_NE(std::get<TWhy>(bad).Text.find("damaged"), std::string::npos);

  for (const char* notTrust : {"", "untrusted comment: only\n", "RWQ=\n"})
    EXPECT_TRUE(std::holds_alternative<TWhy>(ParseTrust(notTrust))) << notTrust;
}

// A station refuses every bundle it may not run, says why, and keeps running what it ran.
TEST(BundleGate, RefusesWhatItMayNotRunAndKeepsWhatItRan) {
  const TKeys signer = NewKeys();
  const TKeys stranger = NewKeys();
  TBundleGate gate(TTrust{"test", {signer.Public}});

  auto first = gate.Offer(SignedText(Sample(3), signer.Secret));
  ASSERT_EQ(first.Result, TBundleGate::TOffer::Applied) << first.Refusal->Why;
  EXPECT_EQ(gate.RunningVersion(), 3);
  EXPECT_EQ(gate.Running()->Limits.Id.Sha256, BuiltInLimits().Id.Sha256);
  ASSERT_TRUE(gate.Running()->Image);
  EXPECT_EQ(*gate.Running()->Image, CarriedImageBytes());

  const std::string good = SignedText(Sample(4), signer.Secret);
  std::string tampered = good;
  tampered[tampered.find("line-3")] = 'L';
  std::string comment = good;
  comment.replace(comment.find("kiv-bundle test"), 15, "kiv-bundle TEST");
  // A payload stating another hash than its bytes', signed as it stands.
  std::string misstated = MakeBundleFile(Sample(4)).Payload;
  const std::string imageSha = MakeBundleFile(Sample(4)).ImageSha256;
  misstated.replace(misstated.find(imageSha), 64, std::string(64, '0'));
  TBundle badLimits = Sample(4);
  badLimits.Limits = "[limits]\nname = x\n";
  TBundle badImage = Sample(4);
  badImage.Image->resize(100);
  const struct {
    std::string Text;
    TRefusalKind Kind;
  } cases[] = {
      {MakeBundleFile(Sample(4)).Text(), TRefusalKind::Unsigned},
      {SignedText(Sample(4), stranger.Secret), TRefusalKind::UntrustedKey},
      {tampered, TRefusalKind::BadSignature},
      {comment, TRefusalKind::BadSignature},
      {SignedText(misstated, signer.Secret), TRefusalKind::HashMismatch},
      {SignedText(badLimits, signer.Secret), TRefusalKind::Unusable},
      {SignedText(badImage, signer.Secret), TRefusalKind::Unusable},
      {SignedText(Sample(2), signer.Secret), TRefusalKind::Rollback},
      {SignedText(
           [] {
             TBundle b = Sample(3);
             b.Policies.NoDowngrade = false;
             return b;
           }(),
           signer.Secret),
       TRefusalKind::Rollback},
      {"garbage", TRefusalKind::Malformed},
  };
  for (const auto& c : cases) {
    auto offer = gate.Offer(c.Text);
    ASSERT_EQ(offer.Result, TBundleGate::TOffer::Refused) << RefusalKindName(c.Kind);
    EXPECT_EQ(offer.Refusal->Kind, c.Kind) << offer.Refusal->Why;
    EXPECT_TRUE(offer.New);
    EXPECT_FALSE(gate.Offer(c.Text).New) << "said twice: " << offer.Refusal->Why;
    EXPECT_EQ(gate.RunningVersion(), 3);
  }
  EXPECT_EQ(gate.Offer(SignedText(Sample(3), signer.Secret)).Result,
            TBundleGate::TOffer::AlreadyRunning);
  EXPECT_EQ(gate.Offer(good).Result, TBundleGate::TOffer::Applied);
  EXPECT_EQ(gate.RunningVersion(), 4);
}

TEST(KeyFiles, SecretKeysAreTheirOwnersAloneAndTrustOnlyItsOwnersToChange) {
  test::TTempDir dir;
  const std::string secret = dir / "k.key", trust = dir / "trust.pub";
  ASSERT_FALSE(WritePrivateFile(secret, "x"));
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(WritePrivateFile(secret, "y"));  // never over a key there
  EXPECT_FALSE(OthersMayRead(secret));
  ::chmod(secret.c_str(), 0640);
  EXPECT_TRUE(OthersMayRead(secret));

  test::WriteText(trust, PublicKeyFileText(NewKeys().Public));
  ::chmod(trust.c_str(), 0644);
  EXPECT_TRUE(std::holds_alternative<TTrust>(LoadTrust(trust)));
  for (mode_t mode : {0664, 0646}) {
    ::chmod(trust.c_str(), mode);
    auto loaded = LoadTrust(trust);
    ASSERT_TRUE(std::holds_alternative<TWhy>(loaded)) << mode;
    EXPECT_NE(std::get<TWhy>(loaded).Text.find("others can write"), std::string::npos);
  }
}

// Where a station stands: the options first, then [FLEET]; the trust file is a name in the
// settings' folder, and a group names one as a station's name does.
TEST(StationFleet, OptionsThenSettingsAndTheTrustFileBesideThem) {
  test::TTempDir dir;
  const std::string ini = dir / "Kiv-Tool.ini";
  const auto of = [&](const std::string& text, TFleetChoice choice) {
    test::WriteText(ini, text);
    choice.SettingsFile = ini;
    return StationFleetOf(choice);
  };
  auto fromSettings = of("[FLEET]\nTrust=fleet.pub\nGroup=line-3\n", {});
  ASSERT_TRUE(std::holds_alternative<TStationFleet>(fromSettings));
  EXPECT_EQ(std::get<TStationFleet>(fromSettings).TrustFile, dir / "fleet.pub");
  EXPECT_EQ(std::get<TStationFleet>(fromSettings).Group, "line-3");
  auto given = of("[FLEET]\nTrust=fleet.pub\nGroup=line-3\n", {{}, "/etc/k.pub", "line-4"});
  EXPECT_EQ(std::get<TStationFleet>(given).TrustFile, "/etc/k.pub");
  EXPECT_EQ(std::get<TStationFleet>(given).Group, "line-4");
  EXPECT_FALSE(std::get<TStationFleet>(of("", {})).TrustFile);
  for (const char* bad : {"[FLEET]\nTrust=/etc/fleet.pub\n", "[FLEET]\nTrust=../fleet.pub\n",
                          "[FLEET]\nGroup=a\x01\n"})
    EXPECT_TRUE(std::holds_alternative<TWhy>(of(bad, {}))) << bad;

  // Without a trust file the gate trusts nothing; with one, the bundle kept beside the settings
  // runs again.
  const TKeys keys = NewKeys();
  test::WriteText(dir / "fleet.pub", PublicKeyFileText(keys.Public));
  test::WriteText(KeptBundlePath(ini), SignedText(Sample(6), keys.Secret));
  test::WriteText(ini, "");
  auto started = StartFleet({ini, std::nullopt, std::nullopt}, std::nullopt, false, {});
  ASSERT_TRUE(std::holds_alternative<TFleetStart>(started));
  EXPECT_EQ(std::get<TFleetStart>(started).Running(), nullptr);  // no trust named
  test::WriteText(ini, "[FLEET]\nTrust=fleet.pub\n");
  started = StartFleet({ini, std::nullopt, std::nullopt}, std::nullopt, false, {});
  ASSERT_TRUE(std::holds_alternative<TFleetStart>(started));
  ASSERT_TRUE(std::get<TFleetStart>(started).Running());
  EXPECT_EQ(std::get<TFleetStart>(started).Running()->Id().Version, 6);
}

// The keys trusted now against those recorded last beside the settings: what was added and
// removed, each key told by its id and its key's hash; a record that cannot be read counts as
// none, so every key is on record as added.
TEST(StationFleet, TrustedKeysAddedAndRemovedSinceTheLastRecord) {
  test::TTempDir dir;
  const std::string ini = dir / "Kiv-Tool.ini";
  const TPublicKey a = NewKeys().Public, b = NewKeys().Public;
  TPublicKey sameId = NewKeys().Public;
  sameId.Id = a.Id;  // another key under a's id
  const auto ids = [](const std::vector<TTrustedKey>& keys) {
    std::vector<std::string> out;
    for (const TTrustedKey& k : keys)
      out.push_back(k.Id + (k.Sha256.size() == 64 ? "" : "?"));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string A = KeyIdText(a.Id), B = KeyIdText(b.Id);
  struct TCase {
    const char* What;
    std::optional<std::vector<TPublicKey>> Recorded;  // nullopt: no record
    std::vector<TPublicKey> Now;
    std::vector<std::string> Added, Removed;
  };
  const TCase cases[] = {
      {"first start", std::nullopt, {a}, {A}, {}},
      {"unchanged", std::vector{a}, {a}, {}, {}},
      {"one more", std::vector{a}, {a, b, b}, {B}, {}},
      {"one replaced", std::vector{a}, {b}, {B}, {A}},
      {"all gone", std::vector{a, b}, {}, {}, {A, B}},
      {"same id, other key", std::vector{a}, {sameId}, {A}, {A}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(TrustRecordPath(ini));
    if (c.Recorded) {
      const TTrustChange first = TrustChangeSinceRecorded({"", *c.Recorded}, ini);
      ASSERT_EQ(RecordTrust(first.Now, ini), std::nullopt);
    }
    const TTrustChange change = TrustChangeSinceRecorded({"", c.Now}, ini);
    EXPECT_EQ(ids(change.Added), sorted(c.Added));
    EXPECT_EQ(ids(change.Removed), sorted(c.Removed));
    EXPECT_EQ(change.Empty(), c.Added.empty() && c.Removed.empty());
  }
  // A record that is not the station's form: every key trusted now counts as added.
  test::WriteText(TrustRecordPath(ini), "\x01garbage\n" + A + " not-a-hash\n");
  EXPECT_EQ(ids(TrustChangeSinceRecorded({"", {a}}, ini).Added), std::vector<std::string>{A});
}
