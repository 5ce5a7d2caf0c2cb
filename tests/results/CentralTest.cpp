// The fleet's tables in the central store: the audit's chain holds for rows written at once by
// several stations, tampering by a superuser is found row by row, the table refuses changes even to
// its owner, and the roles of the README let a station append and beat and nothing more.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Central.h"
#include "RawSql.h"
#include "Record.h"
#include "SampleOutcomes.h"
#include "Sha256.h"
#include "Store.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

// A schema of the test's own on the private server.
class TSchema {
 public:
  TSchema() {
    // Names start with c here and with k in the other fixture: the two counters are separate, so
    // if both ran in one process the letter alone would keep c4711_1 and k4711_1 apart.
    Name = "c" + std::to_string(::getpid()) + "_" + std::to_string(++Made);
    Location = test::FreshSchema(Name);
  }
  // Failures are swallowed because an exception that leaves a destructor ends the whole test
  // program; at worst a schema is left behind.
  ~TSchema() {
    try {
      RawSql(test::PgUri(), {"DROP SCHEMA " + Name + " CASCADE"});
    } catch (const std::exception&) {
    }
  }
  std::string Name, Location;
  static inline int Made = 0;
};

// Group, bundle, version and hash are the same in every entry, so rows differ only in what a test
// varies. The hash merely has the length of a SHA-256 in hex; it belongs to no file.
TAuditEntry Entry(TAuditKind kind, const std::string& station, const std::string& detail = {}) {
  return {.Kind = kind,
          .Station = station,
          .Group = "line-3",
          .Bundle = "kp-line3",
          .Version = 7,
          .Sha256 = std::string(64, 'a'),
          .Detail = detail};
}

// Makes an SQL literal by doubling each quote: it's becomes 'it''s'. Backslashes pass unchanged,
// which is right under PostgreSQL's default of standard-conforming strings.
std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text)
    q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// A row inserted past the triggers, as a superuser would forge one.
std::string ForgedInsert(const TAuditRow& r) {
  return "INSERT INTO kiv_audit (seq, at_ms, kind, station, grp, bundle, version, sha256, detail, "
         "db_user, db_host, client_host, prev_hash, row_hash) VALUES (" +
         std::to_string(r.Seq) + ", " + std::to_string(r.AtMs) + ", " + Quoted(r.Kind) + ", " +
         Quoted(r.Station) + ", " + Quoted(r.Group) + ", " + Quoted(r.Bundle) + ", " +
         std::to_string(r.Version) + ", " + Quoted(r.Sha256) + ", " + Quoted(r.Detail) + ", " +
         Quoted(r.DbUser) + ", " + Quoted(r.DbHost) + ", " + Quoted(r.ClientHost) + ", " +
         Quoted(r.PrevHash) + ", " + Quoted(r.RowHash) + ")";
}

// Takes the row by value, so the caller's copy keeps its hash. Call it last: the hash is computed
// from the row's text, and a field changed afterwards would no longer match it.
TAuditRow Rehashed(TAuditRow r) {
  r.RowHash = Sha256Hex(AuditRowText(r));
  return r;
}

class AuditTest : public ::testing::Test {
 protected:
  // On a skip Schema stays null, and a derived fixture has to check for that before using it.
  void SetUp() override {
    if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
    Schema = std::make_unique<TSchema>();
  }
  std::unique_ptr<TSchema> Schema;
};

TEST_F(AuditTest, RowsWrittenAtOnceByManyStationsKeepOneChainAndSayWhoAndWhen) {
  constexpr int Writers = 6, Each = 15;
  TCentral::Open(Schema->Location);  // the tables, made once by the owner
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&, w] {
      // Each thread opens its own connection, so the appends really compete in the server and are
      // not queued up on a shared one.
      auto central = TCentral::Open(Schema->Location);
      for (int i = 0; i < Each; ++i)
        central->Append(Entry(i % 2 ? TAuditKind::Applied : TAuditKind::Refused,
                              "st-" + std::to_string(w), "n" + std::to_string(i)));
    });
  for (auto& t : writers)
    t.join();

  auto central = TCentral::Open(Schema->Location);
  const TChainCheck chain = central->VerifyAudit();
  EXPECT_TRUE(chain.Holds()) << chain.Why();
  EXPECT_EQ(chain.Rows(), Writers * Each);
  // The head's number equals the number of rows, 6 times 15 or 90, so no number was skipped or
  // given twice while the writers competed.
  EXPECT_EQ(chain.HeadSeq(), Writers * Each);

  const auto all = central->Audit({});
  ASSERT_EQ(all.size(), std::size_t(Writers * Each));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Seq, std::int64_t(i + 1));
    EXPECT_EQ(all[i].DbUser, "kiv");
    EXPECT_EQ(all[i].DbHost, "local socket");
    EXPECT_EQ(all[i].ClientHost, HostName());
    if (i > 0) {
      // Not strictly greater, since several rows can fall in the same millisecond. Time must not
      // run backwards along the chain, though, whichever writer appended the row.
      EXPECT_GE(all[i].AtMs, all[i - 1].AtMs);
    }
  }

  // The filters, alone and together.
  struct TCase {
    TAuditFilter Filter;
    std::size_t Rows;
  };
  const std::int64_t middle = all[all.size() / 2].AtMs;
  // Each writer's i runs from 0 to 14: 7 odd values give applied, 8 even ones refused. So applied
  // has 6 times 7, or 42 rows, and st-2 has 8 refused. The upper bound is exclusive: up to the
  // first row's own time there is nothing.
  const TCase cases[] = {
      {{.Station = "st-2"}, std::size_t(Each)},
      {{.Kind = "applied"}, std::size_t(Writers * (Each / 2))},
      {{.Station = "st-2", .Kind = "refused"}, std::size_t(Each - Each / 2)},
      {{.Group = "line-3"}, std::size_t(Writers * Each)},
      {{.Group = "line-4"}, 0},
      {{.Limit = 5}, 5},
      {{.SinceMs = all.back().AtMs + 1}, 0},
      {{.UntilMs = all.front().AtMs}, 0},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(central->Audit(c.Filter).size(), c.Rows);
  // A limit keeps the newest rows but still lists them oldest first: 86 to 90 of the 90.
  const auto newest = central->Audit({.Limit = 5});
  EXPECT_EQ(newest.back().Seq, Writers * Each);
  EXPECT_EQ(newest.front().Seq, Writers * Each - 4);
  // Only the bound is checked, not a count, because how many rows share the middle row's
  // millisecond changes from run to run.
  const auto since = central->Audit({.SinceMs = middle});
  for (const TAuditRow& r : since)
    EXPECT_GE(r.AtMs, middle);
}

// A central store whose fleet came first (an engineer's first audit, a station's first beat)
// still takes the runs' tables and runs.
TEST_F(AuditTest, ASchemaWhoseFleetTablesCameFirstStillTakesRuns) {
  TCentral::Open(Schema->Location)->Beat({.Station = "st-1"});
  auto store = TStore::Open(Schema->Location);
  EXPECT_EQ(store->Put(MakeRecord(test::SampleTest("KP-1", 1765843200000))).Kept, TKept::New);
  EXPECT_EQ(store->Count(), 1);
}

TEST_F(AuditTest, TheTableRefusesEveryChangeEvenToItsOwner) {
  auto central = TCentral::Open(Schema->Location);
  // The table needs a row: an UPDATE or DELETE that matches nothing fires no row trigger and would
  // succeed without proving anything.
  central->Append(Entry(TAuditKind::Published, ""));
  // TRUNCATE is listed as well because it does not fire DELETE triggers, so a guard against
  // deleting does not cover it.
  for (const std::string sql :
       {"UPDATE kiv_audit SET detail = 'x'", "DELETE FROM kiv_audit", "TRUNCATE kiv_audit"})
    EXPECT_THROW(RawSql(Schema->Location, {sql}), std::runtime_error) << sql;
  EXPECT_TRUE(central->VerifyAudit().Holds());
}

TEST_F(AuditTest, ASuperusersUpdateDeleteOrInsertIsFoundAtItsRow) {
  struct TCase {
    const char* What;
    // The statements, given the rows as they were written (seq 1 to 5).
    std::function<std::vector<std::string>(const std::vector<TAuditRow>&)> Tamper;
    // The sequence number of the first row that fails, not its position: with row 3 removed, row 4
    // is named although it is now the third.
    std::int64_t BrokenAt;
    const char* Says;
  };
  const TCase cases[] = {
      {"a row's reason changed",
       [](const auto&) {
         // The simplest forgery: the stored hash no longer fits the text, so the row gives itself
         // away.
         return std::vector<std::string>{"UPDATE kiv_audit SET detail = 'fine' WHERE seq = 3"};
       },
       3, "row 3: its contents do not give its hash"},
      {"a row's station changed with its own hash made anew",
       [](const auto& rows) {
         // Index 2 is row 3. With its hash made anew the row agrees with itself, so the break
         // shows one row later: row 4 still carries the hash of the old row 3.
         TAuditRow r = rows[2];
         r.Station = "st-other";
         return std::vector<std::string>{"DELETE FROM kiv_audit WHERE seq = 3",
                                         ForgedInsert(Rehashed(r))};
       },
       4, "row 4: it does not follow row 3"},
      {"a row removed in the middle",
       [](const auto&) { return std::vector<std::string>{"DELETE FROM kiv_audit WHERE seq = 3"}; },
       4, "row 4: row 3 before it removed"},
      {"the first row removed",
       [](const auto&) { return std::vector<std::string>{"DELETE FROM kiv_audit WHERE seq = 1"}; },
       2, "row 2: row 1 before it removed"},
      {"a row inserted at the end that follows an earlier row",
       [](const auto& rows) {
         // Correct number, correct own hash, but linked to row 2 instead of row 5. Only the
         // comparison with the preceding row's hash can catch this one.
         TAuditRow r = rows[4];
         r.Seq = 6;
         r.Kind = "applied";
         r.PrevHash = rows[1].RowHash;
         return std::vector<std::string>{ForgedInsert(Rehashed(r))};
       },
       6, "row 6: it does not follow row 5"},
      {"a row inserted with a gap before it",
       [](const auto& rows) {
         // Here the link is right and the number is not. That is why it is not reported as a
         // removal: where rows were removed, the next row's link fails as well.
         TAuditRow r = rows[4];
         r.Seq = 9;
         r.PrevHash = rows[4].RowHash;
         return std::vector<std::string>{ForgedInsert(Rehashed(r))};
       },
       9, "row 9: it follows row 5 but is numbered out of order"},
      {"rows renumbered after one was slipped in",
       [](const auto& rows) {
         // The forged row 3 follows row 2 properly, and the old rows 3 to 5 become 13 to 15. The
         // number is part of the hashed text, so row 13 fails on its own contents before its link
         // to the forged row comes into question.
         TAuditRow r = rows[1];
         r.Seq = 3;
         r.Detail = "slipped in";
         r.PrevHash = rows[1].RowHash;
         return std::vector<std::string>{"UPDATE kiv_audit SET seq = seq + 10 WHERE seq >= 3",
                                         ForgedInsert(Rehashed(r))};
       },
       13, "row 13: its contents do not give its hash"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh schema per case, since a chain once broken would stay broken for the next.
    TSchema schema;
    auto central = TCentral::Open(schema.Location);
    std::vector<TAuditRow> rows;
    for (int i = 0; i < 5; ++i)
      rows.push_back(central->Append(Entry(TAuditKind::Refused, "st-1", "r" + std::to_string(i))));
    ASSERT_TRUE(central->VerifyAudit().Holds());
    // Must come first in the same call: the setting belongs to the session, and without it the
    // triggers would refuse the changes that follow.
    std::vector<std::string> sql = {"SET session_replication_role = replica"};
    for (const std::string& s : c.Tamper(rows))
      sql.push_back(s);
    RawSql(schema.Location, sql);
    const TChainCheck chain = central->VerifyAudit();
    EXPECT_FALSE(chain.Holds());
    EXPECT_EQ(chain.BrokenAt(), c.BrokenAt);
    // Compares just the beginning, so the explanation may go on with further details.
    EXPECT_EQ(chain.Why().substr(0, std::string(c.Says).size()), c.Says) << chain.Why();
  }
}

TEST_F(AuditTest, ACanaryTakesAVersionFirstAndAPromotionGivesItToTheGroup) {
  auto central = TCentral::Open(Schema->Location);
  // All 256 byte values, zero included, so a bundle that was stored or read back as text would
  // come out changed. The digit appended below tells the two versions apart.
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(i));
  const std::string sha7(64, '7'), sha8(64, '8');
  EXPECT_EQ(central->ReleaseFor("line-3", "st-1"), std::nullopt);
  central->Publish("line-3", "kp", 7, sha7, bytes + "7");
  // The version a station of line-3 should run, with 0 standing for no release.
  const auto version = [&](const char* station) {
    const auto r = central->ReleaseFor("line-3", station);
    return r ? r->Version : 0;
  };
  EXPECT_EQ(version("st-1"), 7);
  EXPECT_EQ(central->ReleaseFor("line-4", "st-1"), std::nullopt);
  // From here the group has two answers: the canary st-1 gets 8 while st-2 stays on 7, until the
  // promotion releases 8 with an empty station, meaning the whole group.
  const TRelease canary = central->Publish("line-3", "kp", 8, sha8, bytes + "8", "st-1");
  EXPECT_EQ(canary.Station, "st-1");
  EXPECT_EQ(canary.DbUser, "kiv");
  EXPECT_EQ(version("st-1"), 8);
  EXPECT_EQ(version("st-2"), 7);
  const TRelease all = central->Promote("line-3", 8);
  EXPECT_EQ(all.Sha256, sha8);
  EXPECT_EQ(all.Station, "");
  EXPECT_EQ(version("st-2"), 8);
  EXPECT_EQ(central->BundleBytes("line-3", 8), bytes + "8");
  EXPECT_EQ(central->BundleBytes("line-3", 7), bytes + "7");

  // Refused, and nothing of them written: a version the group has, a promotion of none, a file
  // too long.
  EXPECT_THROW(central->Publish("line-3", "kp", 7, sha7, "other"), EStore);
  EXPECT_THROW(central->Promote("line-3", 9), EStore);
  EXPECT_THROW(central->BundleBytes("line-3", 9), EStore);
  // One byte over the limit, the smallest size that must be refused.
  EXPECT_THROW(central->Publish("line-3", "kp", 9, sha7, std::string(MaxBundleBytes + 1, 'x')),
               EStore);
  // Two publications and one promotion make three releases; none of the refused calls added any.
  // They are listed newest first, so the first is the promotion of 8.
  EXPECT_EQ(central->Releases().size(), 3u);
  EXPECT_EQ(central->Releases().front().Version, 8);

  std::vector<std::string> kinds;
  for (const TAuditRow& r : central->Audit({}))
    kinds.push_back(r.Kind + " " + std::to_string(r.Version) + " " + r.Station);
  EXPECT_EQ(kinds, (std::vector<std::string>{"published 7 ", "published 8 st-1", "promoted 8 "}));
  EXPECT_TRUE(central->VerifyAudit().Holds());
}

// The roles as the README gives them, applied by the tables' owner from the script it names.
class RolesTest : public AuditTest {
 protected:
  void SetUp() override {
    AuditTest::SetUp();
    // The skip in the base SetUp returns from that function only. Without this check the code
    // below would go on and use a null Schema.
    if (IsSkipped()) return;
    // Roles belong to the whole server, not to a schema, so the process id in the name keeps test
    // programs that run at once from sharing or dropping each other's.
    Suffix = "_" + std::to_string(::getpid());
    Station = "kiv_station" + Suffix;
    Engineer = "kiv_engineer" + Suffix;
    // The results tables and the fleet's, made by the owner.
    TStore::Open(Schema->Location);
    TCentral::Open(Schema->Location);
    std::ifstream file(KIV_FLEET_ROLES);
    std::stringstream text;
    text << file.rdbuf();
    std::string script = text.str();
    // Renames the roles in the script by inserting the suffix after each occurrence: kiv_station
    // becomes kiv_station_4711. The search resumes behind the inserted suffix, so no occurrence is
    // found twice.
    for (const std::string role : {"kiv_station", "kiv_engineer"})
      for (std::size_t at = script.find(role); at != std::string::npos;
           at = script.find(role, at + role.size() + Suffix.size()))
        script.insert(at + role.size(), Suffix);
    // Order matters: leftovers are dropped, the roles made, the schema opened to them, and only
    // then does the script run, as its grants need the roles to exist.
    RawSql(Schema->Location,
           {"DROP ROLE IF EXISTS " + Station, "DROP ROLE IF EXISTS " + Engineer,
            "CREATE ROLE " + Station + " LOGIN", "CREATE ROLE " + Engineer + " LOGIN",
            "GRANT USAGE ON SCHEMA " + Schema->Name + " TO " + Station + ", " + Engineer, script});
  }
  void TearDown() override {
    if (!Schema) return;
    try {
      // DROP OWNED comes first because PostgreSQL will not drop a role that still holds
      // privileges. This has to happen while the schema exists; the fixture's member drops it
      // afterwards.
      RawSql(Schema->Location, {"DROP OWNED BY " + Station + ", " + Engineer,
                                "DROP ROLE " + Station, "DROP ROLE " + Engineer});
    } catch (const std::exception&) {
    }
  }
  // Appended with &, so Location must already have a query part. The later user replaces the one
  // the URI names, and the rest of the connection stays the same.
  std::string As(const std::string& role) const { return Schema->Location + "&user=" + role; }
  std::string Suffix, Station, Engineer;
};

TEST_F(RolesTest, AStationAppendsAndBeatsAndIsRefusedAnyChangeAndPublishing) {
  const std::string station = As(Station), engineer = As(Engineer);
  // What a station does: its runs forwarded, audit rows appended, beats written, the fleet read.
  auto store = TStore::Open(station);
  EXPECT_EQ(store->Put(MakeRecord(test::SampleTest("KP-1", 1765843200000))).Kept, TKept::New);
  auto central = TCentral::Open(station);
  EXPECT_EQ(central->Append(Entry(TAuditKind::Applied, "st-1")).DbUser, Station);
  central->Beat({.Station = "st-1", .Host = "pc-1"});
  ASSERT_EQ(central->Fleet().size(), 1u);
  EXPECT_EQ(central->Fleet()[0].DbUser, Station);

  const std::string bundle =
      "INSERT INTO kiv_bundles (grp, version, name, sha256, bundle) VALUES ('line-3', 1, 'b', '', "
      "'\\x00')";
  struct TCase {
    const char* What;
    std::string Sql;
  };
  // Tried as plain SQL, so it is the server's grants that must refuse these and not a check in the
  // program.
  const TCase refused[] = {
      {"publish", bundle},
      {"release", "INSERT INTO kiv_releases (grp, version) VALUES ('line-3', 1)"},
      {"change an audit row", "UPDATE kiv_audit SET detail = 'x'"},
      {"remove an audit row", "DELETE FROM kiv_audit"},
      {"empty the audit", "TRUNCATE kiv_audit"},
      {"change a beat", "UPDATE kiv_heartbeats SET busy = 0"},
      {"remove a beat", "DELETE FROM kiv_heartbeats"},
      {"change a run", "UPDATE runs SET verdict = 'passed'"},
      {"remove a run", "DELETE FROM runs"},
      {"switch the triggers off", "SET session_replication_role = replica"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.What);
    try {
      RawSql(station, {c.Sql});
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      // The wording is checked because other errors would throw too: the audit's triggers refuse
      // an UPDATE with a message of their own, and that would hide a grant that is too wide.
      EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
    }
  }
  try {
    central->PruneBeats(0);
    ADD_FAILURE() << "a station pruned the beats";
  } catch (const EStore& e) {
    EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
  }
  try {
    central->Publish("line-3", "b", 1, "", "x");
    ADD_FAILURE() << "a station published";
  } catch (const EStore& e) {
    EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
  }
  // The engineer publishes and promotes; a station reads what was released to it, and the audit
  // holds.
  auto office = TCentral::Open(engineer);
  EXPECT_EQ(office->Publish("line-3", "b", 1, "", "x", "st-1").DbUser, Engineer);
  EXPECT_EQ(office->Promote("line-3", 1).DbUser, Engineer);
  EXPECT_EQ(office->PruneBeats(0), 0);  // the station's only beat is its newest
  // st-2 was not the canary, so it sees the release only through the promotion. Both reads go over
  // the station's connection, which shows that its role may read them.
  ASSERT_TRUE(central->ReleaseFor("line-3", "st-2"));
  EXPECT_EQ(central->BundleBytes("line-3", 1), "x");
  const TChainCheck chain = office->VerifyAudit();
  EXPECT_TRUE(chain.Holds()) << chain.Why();
  // The station's applied row, the publication and the promotion; the refused attempts left no
  // row.
  EXPECT_EQ(chain.Rows(), 3);
}

TEST(Audit, KindsAreNamedAndTextsToldApart) {
  // Each kind must survive the way to its word and back. A new kind has to be added to this list
  // by hand to be covered.
  for (const TAuditKind k :
       {TAuditKind::Published, TAuditKind::Promoted, TAuditKind::Applied, TAuditKind::Refused,
        TAuditKind::KeyAdded, TAuditKind::KeyRemoved, TAuditKind::Control})
    EXPECT_EQ(AuditKindNamed(AuditKindWord(k)), k);
  EXPECT_EQ(AuditKindNamed("deleted"), std::nullopt);
  // A row's text tells every field apart, wherever a separator stands in a text.
  TAuditRow a, b;
  // The station's text imitates a separator followed by a one-letter group b with its length. If
  // both rows gave the same text they would give the same hash, and text could be moved from one
  // field to another without breaking the chain.
  a.Station = "a|1:b";
  b.Station = "a";
  b.Group = "b";
  EXPECT_NE(AuditRowText(a), AuditRowText(b));
}

}  // namespace
