#include "Lane.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "ComIo.h"
#include "ExitStatus.h"
#include "Format.h"
#include "PortHint.h"
#include "RunId.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv::station {

namespace {

bool Failed(const TUpdateOutcome& u) {
  return u.Verdict == TUpdateVerdict::Failed || u.Verdict == TUpdateVerdict::Interrupted;
}
bool Failed(const TTestOutcome& t) {
  return t.Verdict == TTestVerdict::Failed || t.Verdict == TTestVerdict::Interrupted;
}

}  // namespace

std::string TLaneResult::Serial() const {
  if (Test && Test->Programmer) return Test->Programmer->Serial;
  if (Update && Update->Serial) return *Update->Serial;
  return {};
}

TLaneVerdict TLaneResult::Verdict() const {
  if (Update && Failed(*Update)) return TLaneVerdict::Error;
  if (Test) return LaneVerdictOf(Test->Verdict);
  return Update ? TLaneVerdict::Pass : TLaneVerdict::Error;
}

int TLaneResult::ExitStatus() const {
  int worst = Exit::Ok;
  if (Update) worst = std::max(worst, kiv::ExitStatus(*Update));
  if (Test) worst = std::max(worst, kiv::ExitStatus(*Test));
  // A lane with no run at all never got to its programmer.
  if (!Update && !Test) worst = Exit::Failed;
  if (Record && Record->Recorded() == false) worst = std::max(worst, Exit::NotRecorded);
  return worst;
}

std::string TLaneResult::FailureText() const {
  if (Update && Failed(*Update)) return Update->FailureText;
  if (Test && Failed(*Test)) return Test->FailureText;
  return {};
}

std::optional<std::string> TLaneResult::FailureCause() const {
  if (Update && Failed(*Update)) return Update->FailureCause;
  if (Test && Failed(*Test)) return Test->FailureCause;
  return std::nullopt;
}

std::vector<std::string> TLaneResult::FailingPins() const {
  std::vector<std::string> pins;
  if (Test)
    for (const TPinOutcome& p : Test->Pins)
      if (p.Result == TPinResult::Failed) pins.push_back(p.Label);
  return pins;
}

int WorstExitStatus(const std::vector<TLaneResult>& results) {
  int worst = 0;
  for (const TLaneResult& r : results)
    worst = std::max(worst, r.ExitStatus());
  return worst;
}

// The lane's port. Once the port is known to be gone, every read and write fails the way an
// unplugged device's does; the underlying read may still wait out its own time-out first, which
// is at most 500 ms.
class TLane::TGuardedLine final : public TSerialLine {
 public:
  TGuardedLine(std::unique_ptr<TSerialLine> inner, std::function<bool()> endNow)
      : Inner(std::move(inner)), EndNow(std::move(endNow)) {}

  void Open(const std::string& name, std::uint32_t baud) override {
    if (Gone || Left()) ThrowComError(ComText::Open, ENOENT);
    Inner->Open(name, baud);
  }
  void Reopen(const std::string& name, std::uint32_t baud) override {
    if (Gone || Left()) ThrowComError(ComText::Open, ENOENT);
    Inner->Reopen(name, baud);
  }
  void Close() override { Inner->Close(); }
  bool IsOpen() const override { return Inner->IsOpen(); }
  void SetBreak(bool on) override { Inner->SetBreak(on); }
  void SetRts(bool on) override { Inner->SetRts(on); }
  void SetDtr(bool on) override { Inner->SetDtr(on); }
  void Discard() override { Inner->Discard(); }
  void Write(const std::uint8_t* data, std::size_t count) override {
    if (Gone || Left()) ThrowComError(ComText::Write, EIO);
    Inner->Write(data, count);
  }
  int ReadByte(int timeoutMs) override {
    if (Gone || Left()) ThrowComError(ComText::Read, EIO);
    const int b = Inner->ReadByte(timeoutMs);
    if (Gone || Left()) ThrowComError(ComText::Read, EIO);
    return b;
  }

  std::atomic<bool> Gone{false};

 private:
  bool Left() const { return EndNow && EndNow(); }

  std::unique_ptr<TSerialLine> Inner;
  const std::function<bool()> EndNow;
};

namespace {

// Hands the run's events on as the lane's, with the lane's port.
class TLaneEvents final : public TRunEvents {
 public:
  TLaneEvents(const std::string& port, const TLaneSink& sink) : Port(port), Sink(sink) {}
  void On(const TRunEvent& event) override {
    // Pumps are a window's business; no lane has one.
    if (!Sink || event.Kind == TRunEvent::TKind::Pump) return;
    TLaneEvent e;
    e.Port = Port;
    e.Kind = TLaneEvent::Run;
    e.Event = event;
    Sink(e);
  }

 private:
  const std::string& Port;
  const TLaneSink& Sink;
};

TUpdateOutcome RunUpdateJob(TWorkbench& wb, const TLaneSetup& setup, const TRunOptions& options,
                            const std::function<std::vector<std::uint8_t>()>& imageSource) {
  wb.ImageSource = imageSource;
  try {
    wb.LoadImageInfo();
  } catch (const std::exception& e) {
    TUpdateOutcome u;
    u.RunId = NewRunId();
    u.Port = setup.Port;
    u.StartedAt = std::chrono::system_clock::now();
    u.FailureText = e.what();
    u.FailureKind = TFailureKind::Image;
    return u;
  }
  return wb.RunUpdate(options);
}

}  // namespace

TLane::TLane(TLaneSetup setup, const TLaneEnv& env, TLaneSink sink)
    : LaneSetup(std::move(setup)),
      Sink(std::move(sink)),
      Env(env),
      Clock(env.MakeClock()),
      Line(std::make_unique<TGuardedLine>(env.MakeLine(LaneSetup.Port, *Clock), env.EndNow)) {}

TLane::~TLane() = default;

void TLane::PortGone() {
  Line->Gone = true;
}

void TLane::Stop() {
  StopFlag = true;
}

TLaneResult TLane::Run() {
  TLaneResult result;
  result.Port = LaneSetup.Port;
  result.Job = LaneSetup.Job;
  {
    TLaneEvent e;
    e.Port = LaneSetup.Port;
    e.Kind = TLaneEvent::Started;
    e.Text = JobName(LaneSetup.Job);
    if (Sink) Sink(e);
  }
  const std::string port = LaneSetup.Port;
  TComIo io(*Line, *Clock, [port] { return port; });
  io.Trace = Env.Trace;
  TLaneEvents events(port, Sink);
  TWorkbench wb(events, io, *Clock);
  const bool force = LaneSetup.Force;
  const TRunOptions options{SupplyFor(LaneSetup.PowerIndex, LaneSetup.Limits),
                            [force] { return force; },
                            LaneSetup.Limits,
                            LaneSetup.NoDowngrade,
                            LaneSetup.Identity,
                            LaneSetup.Bundle};
  wb.StopRequested = [this] {
    return StopFlag.load() || (Env.StopRequested && Env.StopRequested());
  };
  // A system port's failure gets its cause in words, as the system tells it when the run fails.
  if (!(Env.Simulated && Env.Simulated(port)))
    wb.ExplainPortFailure = [port](const TPortFailure& f) { return PortFailureHint(port, f); };
  const std::int64_t start = Clock->NowMs();

  if (LaneSetup.Job != TJob::Test)
    result.Update = RunUpdateJob(wb, LaneSetup, options,
                                 LaneSetup.Image ? std::function<std::vector<std::uint8_t>()>(
                                                       [image = LaneSetup.Image] { return *image; })
                                                 : Env.ImageSource);
  if (LaneSetup.Job != TJob::Update && !(result.Update && Failed(*result.Update)))
    result.Test = wb.RunTest(options);

  result.DurationMs = Clock->NowMs() - start;
  result.Record = MakeJobRecord(result.Update, result.Test, {}, Env.Keep, LaneSetup.RequireRecord);
  TLaneEvent e;
  e.Port = LaneSetup.Port;
  e.Kind = TLaneEvent::Finished;
  e.Result = std::make_shared<const TLaneResult>(result);
  if (Sink) Sink(e);
  return result;
}

TLaneResult FailedBeforeStart(const TLaneSetup& setup, const std::string& text, const TKeep& keep) {
  TLaneResult r;
  r.Port = setup.Port;
  r.Job = setup.Job;
  TRunOutcome& run = setup.Job == TJob::Test ? static_cast<TRunOutcome&>(r.Test.emplace())
                                             : static_cast<TRunOutcome&>(r.Update.emplace());
  run.Port = setup.Port;
  run.Identity = setup.Identity;
  run.Bundle = setup.Bundle;
  run.FailureText = text;
  r.Record = MakeJobRecord(r.Update, r.Test, {}, keep, setup.RequireRecord);
  return r;
}

std::vector<TLaneResult> RunLanes(const std::vector<TLaneSetup>& setups, const TLaneEnv& env,
                                  const TLaneSink& sink) {
  std::vector<TLaneResult> results(setups.size());
  std::vector<std::thread> threads;
  threads.reserve(setups.size());
  for (std::size_t i = 0; i < setups.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        TLane lane(setups[i], env, sink);
        results[i] = lane.Run();
      } catch (const std::exception& e) {
        results[i] = FailedBeforeStart(setups[i], e.what(), env.Keep);
        if (sink) {
          TLaneEvent finished;
          finished.Port = setups[i].Port;
          finished.Kind = TLaneEvent::Finished;
          finished.Result = std::make_shared<const TLaneResult>(results[i]);
          sink(finished);
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  return results;
}

std::optional<std::pair<std::string, std::string>> FindSamePort(
    const std::vector<std::string>& ports) {
  std::map<std::filesystem::path, std::string> seen;
  for (const std::string& p : ports) {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(p, ec);
    if (ec) key = p;
    auto [it, fresh] = seen.emplace(key, p);
    if (!fresh) return std::make_pair(it->second, p);
  }
  return std::nullopt;
}

}  // namespace kiv::station
