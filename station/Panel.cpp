#include "Panel.h"

#include <chrono>
#include <random>

#include "RunJson.h"

namespace kiv::station {

namespace {

// Lines under a tile's verdict, as the largest tile of the window shows them.
constexpr std::size_t DetailBudget = 6;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex(std::size_t bytes) {
  std::random_device device;
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned b = device() & 0xFFu;
    text += Digits[b >> 4];
    text += Digits[b & 0xFu];
  }
  return text;
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json PanelTexts(TLanguage language) {
  using T = TStationText;
  // The page's names for its texts, and the catalogue's texts they are.
  static constexpr std::pair<const char*, T> Keys[] = {
      {"title", T::PanelTitle},
      {"stationAway", T::PanelStationAway},
      {"connecting", T::PanelConnecting},
      {"watching", T::PanelWatching},
      {"stopped", T::PanelStopped},
      {"bundle", T::PanelBundle},
      {"noBundle", T::PanelNoBundle},
      {"backlog", T::PanelBacklog},
      {"runs", T::PanelRuns},
      {"passed", T::PanelPassed},
      {"failed", T::PanelFailed},
      {"errors", T::PanelErrors},
      {"firstPassYield", T::PanelFirstPassYield},
      {"noSerial", T::PanelNoSerial},
      {"empty", T::PanelEmpty},
      {"away", T::TileAway},
      {"running", T::PanelRunning},
      {"interrupted", T::TileInterrupted},
      {"notRecorded", T::PanelNotRecorded},
      {"earlier", T::PanelEarlier},
      {"operator", T::PanelOperator},
      {"order", T::PanelOrder},
      {"token", T::PanelToken},
      {"unlock", T::PanelUnlock},
      {"viewOnly", T::PanelViewOnly},
      {"set", T::PanelSet},
      {"startWatching", T::StartWatching},
      {"stopWatching", T::StopWatching},
      {"retest", T::Retest},
      {"refused", T::PanelRefused},
      {"controlFailed", T::PanelControlFailed},
      {"done", T::PanelDone},
      {"failedReading", T::TileFailedReading},
      {"morePins", T::TileMorePins},
  };
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  for (const auto& [name, key] : Keys)
    texts[name] = std::string(Phrase(language, key));
  return texts;
}

bool SameToken(const std::string& given, const std::string& expected) {
  // Every byte of the expected token is looked at, whatever the given one holds, so the time
  // tells nothing of how many came out right.
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = given.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = n == 0 ? 0 : static_cast<unsigned char>(given[i % n]);
    differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0 && !expected.empty();
}

std::string NewToken() {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 32; ++i)
    token += Alphabet[device() & 63u];
  return token;
}

TPanelFeed::TPanelFeed(TCountSource& counts, std::vector<TSlotRule> slotRules,
                       TPanelStation station, TBounds bounds)
    : Bounds(bounds),
      Board(counts, std::move(slotRules)),
      Info(std::move(station)),
      Instance(RandomHex(4)) {
  Board.SetWatching(Info.Watching);
}

nlohmann::ordered_json TPanelFeed::TileJson(std::size_t index) const {
  const TTile& t = Board.Tiles()[index];
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const std::string& line : TileDetails(t, DetailBudget))
    details.push_back(line);
  // The failing pins as figures too, so that each viewer's page words them in its language.
  nlohmann::ordered_json pins = nlohmann::ordered_json::array();
  for (const TFailingPin& pin : t.FailingPins)
    pins.push_back(pin.Centivolts
                       ? nlohmann::ordered_json{{"line", pin.Line},
                                                {"centivolts", *pin.Centivolts},
                                                {"low", pin.Low},
                                                {"high", pin.High}}
                       : nlohmann::ordered_json{{"line", pin.Line}, {"label", pin.Label}});
  return {
      {"index", index},
      {"slot", t.Slot},
      {"port", t.Port},
      {"present", t.Present},
      {"serial", t.Serial},
      {"job", t.Job},
      {"step", t.Step},
      {"percent", t.Percent},
      {"running", t.Running},
      {"verdict", t.Verdict ? nlohmann::ordered_json(LaneVerdictName(*t.Verdict))
                            : nlohmann::ordered_json(nullptr)},
      {"interrupted", t.Interrupted},
      {"notRecorded", t.NotRecorded},
      {"earlier", t.EarlierMs.has_value()},
      {"dimmed", t.Dimmed()},
      {"away", t.Away ? nlohmann::ordered_json(*t.Away) : nlohmann::ordered_json(nullptr)},
      {"details", details},
      {"failingPins", pins},
  };
}

nlohmann::ordered_json TPanelFeed::StationJson() const {
  return {
      {"name", Info.Name},
      {"bundle", OrNull(Info.Bundle)},
      {"backlog", OrNull(Info.Backlog)},
      {"watching", Info.Watching},
      {"job", Info.Job},
      {"operator", Info.Operator},
      {"order", Info.Order},
      {"instruction", Info.Instruction},
      {"errorInstruction",
       Info.ErrorInstruction.empty() ? Info.Instruction : Info.ErrorInstruction},
  };
}

nlohmann::ordered_json TPanelFeed::CountsJson() const {
  const TDayCounts c = Board.Counts();
  return {
      {"runs", c.Runs},
      {"passed", c.Passed},
      {"failed", c.Failed},
      {"errors", c.Errors},
      {"programmers", c.Programmers},
      {"firstPassed", c.FirstPassed},
      {"finalPassed", c.FinalPassed},
      {"firstPassYield", OrNull(c.YieldPercent())},
  };
}

nlohmann::ordered_json TPanelFeed::Event(const char* type) {
  return {{"v", PanelEventsVersion},
          {"id", Instance + "." + std::to_string(++Serial)},
          {"type", type},
          {"time", NowMs()}};
}

std::string TPanelFeed::Frame(const nlohmann::ordered_json& event) const {
  // One data line: the JSON writer never puts a line break inside a value.
  return "id: " + event["id"].get<std::string>() + "\ndata: " + JsonText(event) + "\n\n";
}

void TPanelFeed::Push(TViewer& v, const std::string& frame) {
  if (v.Resync) return;  // a state event comes next anyway
  if (v.Queue.size() >= Bounds.ViewerEvents || v.Bytes + frame.size() > Bounds.ViewerBytes) {
    // Too far behind: what it missed is given whole, as one state event, when it reads again.
    v.Queue.clear();
    v.Bytes = 0;
    v.Offset = 0;
    v.Resync = true;
    ++v.Dropped;
    ++DroppedAll;
  } else {
    v.Queue.push_back(frame);
    v.Bytes += frame.size();
  }
  if (v.Sleeping && v.Wake) {
    v.Sleeping = false;
    v.Wake();
  }
}

void TPanelFeed::Publish(nlohmann::ordered_json event) {
  const std::string frame = Frame(event);
  Kept.emplace_back(Serial, frame);
  while (Kept.size() > Bounds.Backlog)
    Kept.pop_front();
  for (const auto& v : All)
    Push(*v, frame);
}

void TPanelFeed::LaneEvent(const TLaneEvent& e) {
  const std::lock_guard lock(Lock);
  const TDayCounts before = Board.Counts();
  std::optional<nlohmann::ordered_json> was;
  if (const int i = Board.IndexOf(e.Port); i >= 0) was = TileJson(static_cast<std::size_t>(i));
  const int index = Board.Apply(e);
  if (index >= 0) {
    const auto i = static_cast<std::size_t>(index);
    nlohmann::ordered_json tile = TileJson(i);
    if (!was || *was != tile || e.Kind == TLaneEvent::Finished) {
      const char* type = "step";
      switch (e.Kind) {
        case TLaneEvent::Plugged:
          type = "plugged";
          break;
        case TLaneEvent::Unplugged:
          type = "unplugged";
          break;
        case TLaneEvent::Finished:
          type = "verdict";
          break;
        case TLaneEvent::Run:
          if (was && (*was)["step"] == tile["step"] && (*was)["serial"] == tile["serial"])
            type = "progress";
          break;
        default:
          break;
      }
      nlohmann::ordered_json event = Event(type);
      event["slot"] = i;
      event["tile"] = std::move(tile);
      if (e.Kind == TLaneEvent::Finished) {
        nlohmann::ordered_json runs = nlohmann::ordered_json::array();
        if (e.Result && e.Result->Record)
          for (const results::TRunRecord& run : e.Result->Record->Runs)
            runs.push_back(results::RunObject(run));
        event["runs"] = std::move(runs);
      }
      Publish(std::move(event));
    }
  }
  const TDayCounts after = Board.Counts();
  if (after.Runs != before.Runs || after.Programmers != before.Programmers) {
    nlohmann::ordered_json event = Event("counts");
    event["counts"] = CountsJson();
    Publish(std::move(event));
  }
}

void TPanelFeed::ChangeStation(const std::function<void(TPanelStation&)>& change) {
  const std::lock_guard lock(Lock);
  const nlohmann::ordered_json before = StationJson();
  change(Info);
  Board.SetWatching(Info.Watching);
  nlohmann::ordered_json after = StationJson();
  if (after == before) return;
  nlohmann::ordered_json event = Event("settings");
  event["station"] = std::move(after);
  Publish(std::move(event));
}

void TPanelFeed::Heartbeat() {
  const std::lock_guard lock(Lock);
  for (const auto& v : All)
    if (v->Queue.empty() && !v->Resync) Push(*v, ":\n\n");
}

nlohmann::ordered_json TPanelFeed::StateUnlocked(const std::string& language) const {
  // The viewer's language where the station has it, else the station's own.
  const TLanguage shown = LanguageNamed(language).value_or(Info.Language);
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < Board.Tiles().size(); ++i)
    slots.push_back(TileJson(i));
  return {
      {"v", PanelEventsVersion},
      {"id", Instance + "." + std::to_string(Serial)},
      {"type", "state"},
      {"time", NowMs()},
      {"station", StationJson()},
      {"slots", std::move(slots)},
      {"counts", CountsJson()},
      {"language", LanguageCode(shown)},
      {"texts", PanelTexts(shown)},
  };
}

nlohmann::ordered_json TPanelFeed::State(const std::string& language) const {
  const std::lock_guard lock(Lock);
  return StateUnlocked(language);
}

std::shared_ptr<TPanelFeed::TViewer> TPanelFeed::Join(const std::string& lastEventId,
                                                      std::function<void()> wake,
                                                      std::string language) {
  auto v = std::make_shared<TViewer>();
  v->Wake = std::move(wake);
  v->Language = std::move(language);
  const std::lock_guard lock(Lock);
  v->Resync = true;
  // "INSTANCE.N" of this feed, with N still in the backlog (or the newest): only what came after.
  const std::string prefix = Instance + ".";
  if (lastEventId.size() > prefix.size() && lastEventId.size() < prefix.size() + 20 &&
      lastEventId.compare(0, prefix.size(), prefix) == 0) {
    std::uint64_t n = 0;
    bool digits = true;
    for (std::size_t i = prefix.size(); i < lastEventId.size(); ++i) {
      const char c = lastEventId[i];
      if (c < '0' || c > '9')
        digits = false;
      else
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::uint64_t oldest = Kept.empty() ? Serial + 1 : Kept.front().first;
    if (digits && n <= Serial && n + 1 >= oldest) {
      v->Resync = false;
      for (const auto& [serial, frame] : Kept)
        if (serial > n) Push(*v, frame);
    }
  }
  All.insert(v);
  return v;
}

void TPanelFeed::Leave(const std::shared_ptr<TViewer>& viewer) {
  const std::lock_guard lock(Lock);
  All.erase(viewer);
}

std::optional<std::string> TPanelFeed::Take(TViewer& v, std::size_t max,
                                            const std::function<void()>& sleep) {
  const std::lock_guard lock(Lock);
  if (Closed) return std::nullopt;
  if (v.Resync) {
    v.Resync = false;
    // The state event is made now, so it is never older than the queue that follows it.
    v.Queue.clear();
    v.Bytes = 0;
    v.Offset = 0;
    const std::string frame = Frame(StateUnlocked(v.Language));
    v.Queue.push_back(frame);
    v.Bytes = frame.size();
  }
  std::string out;
  while (!v.Queue.empty() && out.size() < max) {
    const std::string& front = v.Queue.front();
    const std::size_t n = std::min(front.size() - v.Offset, max - out.size());
    out.append(front, v.Offset, n);
    v.Offset += n;
    if (v.Offset == front.size()) {
      v.Bytes -= front.size();
      v.Queue.pop_front();
      v.Offset = 0;
    }
  }
  if (out.empty()) {
    v.Sleeping = true;
    sleep();
  }
  return out;
}

void TPanelFeed::Close() {
  const std::lock_guard lock(Lock);
  Closed = true;
  for (const auto& v : All)
    if (v->Sleeping && v->Wake) {
      v->Sleeping = false;
      v->Wake();
    }
}

std::optional<std::string> TPanelFeed::PortAt(std::size_t slot) const {
  const std::lock_guard lock(Lock);
  if (slot >= Board.Tiles().size() || !Board.Tiles()[slot].Present) return std::nullopt;
  return Board.Tiles()[slot].Port;
}

TPanelStation TPanelFeed::Station() const {
  const std::lock_guard lock(Lock);
  return Info;
}

std::string TPanelFeed::LastId() const {
  const std::lock_guard lock(Lock);
  return Instance + "." + std::to_string(Serial);
}

std::size_t TPanelFeed::Viewers() const {
  const std::lock_guard lock(Lock);
  return All.size();
}

std::uint64_t TPanelFeed::Dropped() const {
  const std::lock_guard lock(Lock);
  return DroppedAll;
}

}  // namespace kiv::station
