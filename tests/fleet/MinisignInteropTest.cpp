// Our keys and signatures against the minisign tool itself: it verifies what we sign, and its
// keys sign here.

#include <gtest/gtest.h>

#include "Bundle.h"
#include "CarriedImage.h"
#include "Limits.h"
#include "Minisign.h"
#include "Shell.h"
#include "TempDir.h"
#include "Verify.h"

using namespace kiv;
using namespace kiv::fleet;

namespace {

bool HaveMinisign() {
  return std::system("minisign -v >/dev/null 2>&1") == 0;
}

struct TMinisign {
  test::TTempDir Dir;
  test::TShellResult Run(const std::string& args, const std::string& input = {}) {
    const std::string in = Dir / "in";
    test::WriteText(in, input);
    return test::RunShell("minisign " + args + " <" + in, Dir / "out", Dir / "err");
  }
};

std::string Payload() {
  TBundle b;
  b.Name = "interop";
  b.Version = 12;
  b.Limits = LimitsText(BuiltInLimits());
  b.Image = CarriedImageBytes();
  return MakeBundleFile(b).Payload;
}

TSecretKey KeyOf(const std::string& text, const std::string& password = {}) {
  auto key = ParseSecretKey(text, password);
  if (const auto* why = std::get_if<TWhy>(&key)) ADD_FAILURE() << why->Text;
  return std::get_if<TSecretKey>(&key) ? std::get<TSecretKey>(key) : TSecretKey{};
}

}  // namespace

TEST(MinisignInterop, MinisignVerifiesOurSignatureAndRefusesAChangedFile) {
  if (!HaveMinisign()) GTEST_SKIP() << "no minisign";
  TMinisign m;
  auto pair = std::get<0>(NewKeyPair());
  const std::string payload = Payload();
  auto signature = Sign(payload, pair.second, "kiv-bundle interop version 12", "from a test");
  ASSERT_TRUE(std::holds_alternative<TSignature>(signature));
  test::WriteText(m.Dir / "our.pub", PublicKeyFileText(pair.first));
  test::WriteText(m.Dir / "payload", payload);
  test::WriteText(m.Dir / "payload.minisig", SignatureText(std::get<TSignature>(signature)));
  const auto good = m.Run("-V -p " + m.Dir / "our.pub" + " -m " + m.Dir / "payload");
  EXPECT_EQ(good.Exit, 0) << good.Err;
  EXPECT_NE(good.Out.find("kiv-bundle interop version 12"), std::string::npos) << good.Out;
  std::string changed = payload;
  changed[changed.find("interop")] = 'I';
  test::WriteText(m.Dir / "payload", changed);
  EXPECT_NE(m.Run("-V -p " + m.Dir / "our.pub" + " -m " + m.Dir / "payload").Exit, 0);
}

TEST(MinisignInterop, KeysMadeByMinisignSignHereAndOursSignThere) {
  if (!HaveMinisign()) GTEST_SKIP() << "no minisign";
  TMinisign m;
  const auto made = m.Run("-G -W -p " + m.Dir / "m.pub" + " -s " + m.Dir / "m.key");
  ASSERT_EQ(made.Exit, 0) << made.Err;
  const std::string payload = Payload();
  const TSecretKey key = KeyOf(test::ReadText(m.Dir / "m.key"));
  auto trust = ParseTrust(test::ReadText(m.Dir / "m.pub"));
  ASSERT_TRUE(std::holds_alternative<std::vector<TPublicKey>>(trust));
  EXPECT_EQ(std::get<0>(trust)[0], PublicOf(key));
  const TSignature s = std::get<TSignature>(Sign(payload, key, "kiv-bundle", "from a test"));
  EXPECT_EQ(CheckSignature(payload, s, std::get<0>(trust)), TSignatureCheck::Good);
  test::WriteText(m.Dir / "payload", payload);
  test::WriteText(m.Dir / "payload.minisig", SignatureText(s));
  EXPECT_EQ(m.Run("-V -p " + m.Dir / "m.pub" + " -m " + m.Dir / "payload").Exit, 0);

  // Minisign signs with a key of ours, and we verify its signature, legacy form included.
  auto ours = std::get<0>(NewKeyPair());
  test::WriteText(m.Dir / "our.key", SecretKeyFileText(ours.second));
  for (const std::string legacy : {"", " -l"}) {
    const auto signedThere =
        m.Run("-S -W" + legacy + " -s " + m.Dir / "our.key" + " -m " + m.Dir / "payload");
    ASSERT_EQ(signedThere.Exit, 0) << signedThere.Err;
    auto theirs = ParseSignature(test::ReadText(m.Dir / "payload.minisig"));
    ASSERT_TRUE(std::holds_alternative<TSignature>(theirs));
    EXPECT_EQ(std::get<TSignature>(theirs).Prehashed, legacy.empty());
    EXPECT_EQ(CheckSignature(payload, std::get<TSignature>(theirs), {ours.first}),
              TSignatureCheck::Good);
  }
}

// A password-protected key (minisign's default: its password read from standard input here,
// never from a command line). Deriving its key takes minisign's 1 GiB for a second or two.
TEST(MinisignInterop, AnEncryptedMinisignKeySignsWithItsPasswordOnly) {
  if (!HaveMinisign()) GTEST_SKIP() << "no minisign";
#ifdef KIV_SANITIZED
  GTEST_SKIP() << "the key derivation's 1 GiB is beyond the sanitizers' budget";
#endif
  TMinisign m;
  const auto made =
      m.Run("-G -p " + m.Dir / "e.pub" + " -s " + m.Dir / "e.key", "s3cret\ns3cret\n");
  ASSERT_EQ(made.Exit, 0) << made.Err;
  const std::string text = test::ReadText(m.Dir / "e.key");
  EXPECT_EQ(std::get<bool>(SecretKeyEncrypted(text)), true);
  auto wrong = ParseSecretKey(text, "guess");
  ASSERT_TRUE(std::holds_alternative<TWhy>(wrong));
  EXPECT_NE(std::get<TWhy>(wrong).Text.find("wrong password"), std::string::npos);
  const TSecretKey key = KeyOf(text, "s3cret");
  auto trust = std::get<0>(ParseTrust(test::ReadText(m.Dir / "e.pub")));
  const std::string payload = Payload();
  EXPECT_EQ(CheckSignature(payload, std::get<TSignature>(Sign(payload, key, "c", "u")), trust),
            TSignatureCheck::Good);
}
