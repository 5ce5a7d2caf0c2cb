// A serial server over TLS: Debian's ser2net with its TLS layer on loopback, in front of
// kivprog-sim, with a certificate authority and a server certificate (for "localhost") that the
// test makes with openssl. An update passes through it; a server whose certificate does not chain
// to the CA file, or does not name the host the port names, is refused with the reason, before
// anything of the port is touched.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CarriedImage.h"
#include "Clock.h"
#include "Lane.h"
#include "RemoteServer.h"
#include "Rfc2217Line.h"
#include "SimProcess.h"

namespace {

using namespace kiv;
using namespace kiv::station;

// openssl quietly; false when it failed.
bool Openssl(const std::string& args) {
  return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA (DIR/NAME.crt, .key) and, signed by it, a server certificate for DNS:localhost.
bool MakeCa(const std::string& dir, const std::string& name) {
  return Openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir +
                 "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

bool MakeServerCertificate(const std::string& dir, const std::string& ca) {
  std::FILE* ext = std::fopen((dir + "/ext").c_str(), "w");
  if (!ext) return false;
  std::fputs("subjectAltName=DNS:localhost\n", ext);
  std::fclose(ext);
  return Openssl("req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + dir +
                 "/server.key -out " + dir + "/server.csr") &&
         Openssl("x509 -req -days 2 -in " + dir + "/server.csr -CA " + dir + "/" + ca +
                 ".crt -CAkey " + dir + "/" + ca + ".key -CAcreateserial -extfile " + dir +
                 "/ext -out " + dir + "/server.crt");
}

TEST(RemoteTls, AnUpdatePassesOverTlsAndAServerThatDoesNotProveItselfIsRefused) {
  if (test::Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed";
  if (!TTcpSocket::HasTls()) GTEST_SKIP() << "built without OpenSSL";
  const std::string dir = testing::TempDir() + "kiv_remote_tls";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeCa(dir, "bench-ca") && MakeCa(dir, "other-ca") &&
              MakeServerCertificate(dir, "bench-ca"));
  test::TSimProcess sim(KIV_SIM, {});
  test::TSer2net server(dir + "/server", {sim.Path},
                        "ssl(key=" + dir + "/server.key,cert=" + dir + "/server.crt)");
  ASSERT_GE(server.Pid, 0);
  const std::string port = std::to_string(server.Ports[0]);
  const std::string byName = "rfc2217s://localhost:" + port;

  // The right CA and the name in the certificate: an update writes, as on a port of its own.
  SetRemoteCaFile(dir + "/bench-ca.crt");
  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  env.MakeLine = [](const std::string&, TClock&) { return MakeSystemSerialLine(); };
  env.ImageSource = CarriedImageBytes;
  TLaneSetup setup;
  setup.Port = byName;
  setup.Job = TJob::Update;
  setup.Force = true;
  const std::vector<TLaneResult> results = RunLanes({setup}, env, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Verdict(), TLaneVerdict::Pass) << results[0].FailureText();

  struct TCase {
    const char* What;
    std::string CaFile;
    std::string Name;
    std::string Text;  // after "remote port HOST:PORT "
  };
  const TCase cases[] = {
      {"another CA", dir + "/other-ca.crt", byName,
       "refused by its certificate: unable to get local issuer certificate"},
      {"another host", dir + "/bench-ca.crt", "rfc2217s://127.0.0.1:" + port,
       "refused by its certificate: IP address mismatch"},
      {"no CA file", "", byName,
       "cannot be checked: no CA file is set ([REMOTE] CaFile=) (Error: 2)"},
      {"a CA file that is none", dir + "/missing.crt", byName,
       "cannot be checked: the CA file " + dir + "/missing.crt cannot be read (Error: 2)"},
      {"TLS to a port without it", dir + "/bench-ca.crt",
       "rfc2217s://localhost:" + std::to_string(test::FreePort()), ""},
  };
  for (const TCase& c : cases) {
    SetRemoteCaFile(c.CaFile);
    TRfc2217Line line;
    try {
      line.Open(c.Name, 115200);
      ADD_FAILURE() << c.What << ": opened";
    } catch (const EComError& e) {
      const std::string where = c.Name.substr(c.Name.find("//") + 2);
      if (!c.Text.empty()) {
        EXPECT_EQ(e.what(), "remote port " + where + " " + c.Text) << c.What;
      }
      // Nothing of the keys reaches a text.
      EXPECT_EQ(std::string(e.what()).find("PRIVATE"), std::string::npos) << c.What;
    }
    EXPECT_FALSE(line.IsOpen()) << c.What;
  }
  // The key stays a file of the server's: the settings name only the CA's certificate.
  SetRemoteCaFile("");
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
