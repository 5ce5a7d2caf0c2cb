#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Board.h"

namespace kiv::station {

// The shape's version, the key "v" of every event; it goes up when keys are added, change their
// meaning or go away (docs/panel-events.schema.json).
inline constexpr int PanelEventsVersion = 1;

// What the panel shows of the station besides its tiles.
struct TPanelStation {
  std::string Name = {};  // the station's name ([RESULTS] Station, else the host's)
  std::optional<std::string> Bundle = {};    // the bundle the station runs, where it runs one
  std::optional<std::int64_t> Backlog = {};  // runs waiting in the spool; nullopt without a spool
  bool Watching = false;
  std::string Job = {};  // "test", "update", "update+test"
  std::string Operator = {}, Order = {};
  std::string Instruction = {}, ErrorInstruction = {};  // under FAIL, under ERROR
  // The station's language, for a viewer that asks for none it has.
  TLanguage Language = TLanguage::English;
};

// Every text the panel's page shows of its own, by the page's key, in the language, from the
// station's catalogue (StationTexts.h). The page has no text of its own besides these; a text
// with numbered places ({1}) has its values put in by the page.
nlohmann::ordered_json PanelTexts(TLanguage language = TLanguage::English);

// The station's news as the panel gives it: typed JSON events with ids, a bounded backlog for
// viewers that come back, and one bounded queue per viewer. Fed with the lanes' events, which it
// applies to a board of its own (the one the station window reads), so the panel's tiles are the
// window's. Nothing here waits: a viewer that does not read loses its queue and gets a full state
// event when it reads again, and neither a lane nor another viewer notices. Any thread.
class TPanelFeed {
 public:
  struct TBounds {
    std::size_t Backlog = 1000;          // events kept for viewers that reconnect
    std::size_t ViewerEvents = 512;      // events waiting for one viewer
    std::size_t ViewerBytes = 1u << 20;  // and their bytes
  };
  // One viewer of /events. Its queue belongs to the feed; the server holds it while it serves
  // the viewer.
  struct TViewer {
    std::deque<std::string> Queue;  // frames not yet taken
    std::size_t Bytes = 0;
    std::size_t Offset = 0;      // of the front frame, partly taken
    bool Resync = false;         // the queue overflowed: a state event comes next
    bool Sleeping = false;       // nothing waited when it last read; Wake is owed
    std::function<void()> Wake;  // called under the feed's lock when a frame comes for it
    std::string Language;        // the viewer's language, for the texts of its state events
    std::uint64_t Dropped = 0;   // times its queue overflowed
  };

  TPanelFeed(TCountSource& counts, std::vector<TSlotRule> slotRules, TPanelStation station,
             TBounds bounds);
  TPanelFeed(TCountSource& counts, std::vector<TSlotRule> slotRules, TPanelStation station)
      : TPanelFeed(counts, std::move(slotRules), std::move(station), TBounds{}) {}

  // The lanes' and the station's events, in the order they came.
  void LaneEvent(const TLaneEvent& e);
  // The station changed (watching, operator, bundle, ...): a settings event goes out when
  // anything differs.
  void ChangeStation(const std::function<void(TPanelStation&)>& change);
  // A comment to every viewer, so a connection gone dead is found and proxies keep it open.
  void Heartbeat();

  // A viewer joins with the id of the last event it has (empty: none). It gets what it missed
  // when the backlog still holds it, else a full state event first.
  std::shared_ptr<TViewer> Join(const std::string& lastEventId, std::function<void()> wake,
                                std::string language = "");
  void Leave(const std::shared_ptr<TViewer>& viewer);
  // Up to max bytes of what waits for the viewer. Nothing waiting: sleep is called under the
  // lock (the viewer's Wake follows when something comes) and the answer is empty. nullopt: the
  // feed is closed, the stream ends.
  std::optional<std::string> Take(TViewer& viewer, std::size_t max,
                                  const std::function<void()>& sleep);
  // Ends every stream: each viewer is woken once more and then told the end.
  void Close();

  // The full state event, as a viewer that joins without a usable id gets it.
  nlohmann::ordered_json State(const std::string& language = "") const;
  // The port plugged into the slot at index now, for a retest; nullopt when none is.
  std::optional<std::string> PortAt(std::size_t slot) const;
  TPanelStation Station() const;
  // "INSTANCE.N": this feed's instance (a new one each start) and the event's number.
  std::string LastId() const;
  std::size_t Viewers() const;
  std::uint64_t Dropped() const;  // viewers' queues that overflowed, in all

 private:
  nlohmann::ordered_json Event(const char* type);        // under Lock: v, id, type, time
  void Publish(nlohmann::ordered_json event);            // under Lock
  void Push(TViewer& viewer, const std::string& frame);  // under Lock
  std::string Frame(const nlohmann::ordered_json& event) const;
  nlohmann::ordered_json StateUnlocked(const std::string& language) const;
  nlohmann::ordered_json TileJson(std::size_t index) const;
  nlohmann::ordered_json StationJson() const;
  nlohmann::ordered_json CountsJson() const;

  mutable std::mutex Lock;
  TBounds Bounds;
  TBoard Board;
  TPanelStation Info;
  std::string Instance;
  std::uint64_t Serial = 0;                                // the last event's number
  std::deque<std::pair<std::uint64_t, std::string>> Kept;  // the backlog: number, frame
  std::set<std::shared_ptr<TViewer>> All;
  std::uint64_t DroppedAll = 0;
  bool Closed = false;
};

// Whether two tokens are the same, in a time that depends on the expected token's length alone.
bool SameToken(const std::string& given, const std::string& expected);
// A new token: 24 random bytes as 32 URL-safe characters.
std::string NewToken();

}  // namespace kiv::station
