#pragma once

// What a station tells the central store besides its runs: the audit's entries and the station's
// heartbeat. Plain facts, no database, so the station's code names them in every build.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::results {

// What an audit row says happened.
enum class TAuditKind { Published, Promoted, Applied, Refused, KeyAdded, KeyRemoved, Control };

// "published", "promoted", "applied", "refused", "key-added", "key-removed", "control"
std::string_view AuditKindWord(TAuditKind kind);
std::optional<TAuditKind> AuditKindNamed(std::string_view word);
// Every kind's word, for a usage message.
std::string AuditKindWords();

// What the writer of a row tells. Who wrote it (the database user, the client's address as the
// server sees it) and when (the server's clock) the server fills in, with the row's place in the
// chain and its hashes, so no writer can claim another's name or a time of its choosing.
struct TAuditEntry {
  TAuditKind Kind = TAuditKind::Control;
  std::string Station = {};  // the station it concerns, or empty
  std::string Group = {};    // the station group, or empty
  std::string Bundle = {};   // the bundle's name, or empty
  std::int64_t Version = 0;  // the bundle's version; 0: none
  std::string Sha256 = {};   // the bundle's (or a key's) SHA-256, or empty
  std::string Detail = {};   // a refusal's reason, a key's id, the control that was used
};

// Longest texts kept; longer ones are cut (at a character's edge).
inline constexpr std::size_t AuditNameChars = 128;
inline constexpr std::size_t AuditDetailChars = 1000;

// One station's heartbeat: what it is and does, written every 10 s.
struct THeartbeat {
  std::string Station = {};  // the station's name (else its host's)
  std::string Host = {};
  std::string ProgramVersion = {};
  std::string Bundle = {};                     // the bundle it runs, or empty
  std::int64_t BundleVersion = 0;              // 0: none
  std::string Group = {};                      // its station group, or empty
  int Plugged = 0;                             // programmers plugged in
  int Busy = 0;                                // lanes running a job
  std::optional<std::int64_t> Backlog = {};    // runs waiting in its spool; nullopt: no spool
  std::string LastRunId = {};                  // the last run's id, or empty
  std::string LastVerdict = {};                // its verdict, as the run object says it
  std::optional<std::int64_t> LastRunMs = {};  // when it started
  std::int64_t StartedMs = 0;                  // when the station started
};

// A bundle released to a station group: to one station of it first (a canary) or to all of it.
struct TRelease {
  std::string Group;
  std::int64_t Version = 0;
  std::string Station;  // the canary; empty: the whole group
  std::int64_t AtMs = 0;
  std::string DbUser;        // who released it
  std::string Name, Sha256;  // the bundle's
};

// A station of a group looks for the bundle released to it every 2 s (THeartbeatThread): when it is
// not the one running (nor one offered before), its file is fetched and offered to the station.
struct TRollout {
  std::string Group;    // empty: nothing is taken from the central store
  std::string Station;  // the station's name, as a canary is named
  // The bundle running now (Version 0: none). Called on this thread under its lock, as Offer
  // is: both must answer at once, and neither is called once Stop has returned.
  std::function<TRelease()> Running;
  // The station checks the file and takes it between jobs or refuses it; the audit row that
  // makes (applied, refused), or nullopt when there is nothing new to audit.
  std::function<std::optional<TAuditEntry>(const TRelease& release, const std::string& file)> Offer;
};

}  // namespace kiv::results
