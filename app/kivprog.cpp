// kivprog: the workbench's two runs from the command line, for production lines and scripts.

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "BundleCommand.h"
#include "CarriedImage.h"
#include "CentralCommand.h"
#include "ExitStatus.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "Image.h"
#include "ImageFile.h"
#include "Options.h"
#include "PortList.h"
#include "ReportFile.h"
#include "RunCommand.h"
#include "Sha256.h"
#include "Signals.h"
#include "StrNatComp.h"

using namespace kiv;

namespace {

// One port a line, in natural order, with what the system tells of it; "-" where it tells nothing.
int ListPorts() {
  const auto described = DescribePorts();
  if (!described) return Exit::Ok;
  std::vector<std::string> names;
  std::map<std::string, TPortInfo> byName;
  for (const TPortInfo& p : *described) {
    names.push_back(p.Name);
    byName[p.Name] = p;
  }
  SortPortList(names);
  std::vector<std::array<std::string, 5>> rows = {{"port", "USB", "VID:PID", "serial", "by-id"}};
  for (const std::string& name : names) {
    const TPortInfo& p = byName[name];
    const auto shown = [](const std::string& s) {
      return s.empty() ? std::string("-") : TerminalText(s);
    };
    rows.push_back({TerminalText(p.Name), p.Usb ? "yes" : "no", shown(p.VidPid), shown(p.Serial),
                    shown(p.ById)});
  }
  std::array<std::size_t, 5> width{};
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      width[i] = std::max(width[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
      line += row[i] + (i + 1 < row.size() ? std::string(width[i] - row[i].size() + 2, ' ') : "");
    std::cout << line << "\n";
  }
  return Exit::Ok;
}

// The carried image, or the one --image names, as an operator compares it with a release note;
// --write puts it into a file that --image reads back.
int ShowImage(const options::TImageCommand& given) {
  const auto& file = given.Image;
  const auto& sha256 = given.Sha256;
  std::vector<std::uint8_t> bytes;
  if (file) {
    auto loaded = LoadImageFile(*file, sha256.value_or(""));
    if (const auto* why = std::get_if<std::string>(&loaded)) {
      std::cerr << "kivprog: " << TerminalText(*why) << "\n";
      return Exit::Usage;
    }
    bytes = std::move(std::get<std::vector<std::uint8_t>>(loaded));
  } else {
    bytes = CarriedImageBytes();
  }
  const TImagePtr image = MakeImage(std::move(bytes));
  const TBiosInfo& info = image->Info;
  const std::uint32_t end = info.EndOffset();
  std::cout << "image:      "
            << (file ? TerminalText(*file) : std::string("carried (") + ImageResourceName + ")")
            << "\n"
            << "version:    " << VersionText(info.Version) << "\n"
            << "info:       " << TerminalText(Text16(info.ProgInfo)) << "\n"
            << "size:       " << image->Bytes.size() << " bytes\n"
            << "end offset: " << end << " (0x" << std::hex << end << std::dec << ")\n"
            << "blocks:     " << BlockCount(end) << "\n"
            << "sha256:     " << Sha256Hex(image->Bytes.data(), image->Bytes.size()) << "\n"
            << std::flush;
  if (const auto& target = given.Write) {
    cli::TReportFile out(*target);
    std::optional<std::string> why = out.Check();
    if (!why) why = out.Write(std::string(image->Bytes.begin(), image->Bytes.end()));
    if (why) {
      std::cerr << "kivprog: " << TerminalText(*target) << ": " << *why << "\n";
      return Exit::Failed;
    }
    std::cout << "written:    " << TerminalText(*target) << "\n";
  }
  return Exit::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  cli::IgnoreFileSizeLimitSignal();
  const std::vector<std::string> args = options::SpelledOut({argv + 1, argv + argc});
  const auto command = options::ParseKivprog(args);
  if (const auto* done = std::get_if<options::TExit>(&command)) return done->Status;
  const options::TCommands id = std::get<options::TCommands>(command);
  if (id & (options::Cmd::History | options::Cmd::Report)) return cli::HistoryCommand(args);
  if (id == options::Cmd::Sync) return cli::SyncCommand(args);
  if (id == options::Cmd::Audit) return cli::AuditCommand(args);
  if (id == options::Cmd::Fleet) return cli::FleetCommand(args);
  if (id == options::Cmd::BundlePublish) return cli::BundlePublishCommand(args);
  if (id == options::Cmd::BundlePromote) return cli::BundlePromoteCommand(args);
  if (id == options::Cmd::BundleStatus) return cli::BundleStatusCommand(args);
  if (id & options::Cmd::Bundles) return cli::BundleCommand(id, args);
  if (id == options::Cmd::Ports) {
    const auto given = options::ParsePortsCommand(args);
    if (const auto* done = std::get_if<options::TExit>(&given)) return done->Status;
    return ListPorts();
  }
  if (id == options::Cmd::Image) {
    const auto given = options::ParseImageCommand(args);
    if (const auto* done = std::get_if<options::TExit>(&given)) return done->Status;
    return ShowImage(std::get<options::TImageCommand>(given));
  }
  const auto parsed = options::ParseRunCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TRunCommand& run = std::get<options::TRunCommand>(parsed);
  return id == options::Cmd::Station ? cli::RunStation(run) : cli::RunJobs(run);
}
