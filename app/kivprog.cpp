// kivprog: the workbench's two runs from the command line, for production lines and scripts.

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "CarriedImage.h"
#include "ExitStatus.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "Image.h"
#include "Options.h"
#include "PortList.h"
#include "RunCommand.h"
#include "StrNatComp.h"

using namespace kiv;

namespace {

int ListPorts() {
  auto ports = EnumeratePorts();
  if (!ports) return Exit::Ok;
  SortPortList(*ports);
  for (const auto& p : *ports)
    std::cout << p << "\n";
  return Exit::Ok;
}

int ShowImage() {
  const TImagePtr image = MakeImage(CarriedImageBytes());
  const TBiosInfo& info = image->Info;
  const std::uint32_t end = info.EndOffset();
  const std::uint32_t start = ImageFormat::FlashOffset;
  const std::uint32_t blocks =
      end > start ? (end - start + ImageFormat::BlockSize - 1) / ImageFormat::BlockSize : 0;
  std::cout << "resource:   " << ImageResourceName << " (" << image->Bytes.size() << " bytes)\n"
            << "version:    " << VersionText(info.Version) << "\n"
            << "info:       " << Text16(info.ProgInfo) << "\n"
            << "end offset: " << end << " (0x" << std::hex << end << std::dec << ")\n"
            << "blocks:     " << blocks << "\n";
  return Exit::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto command = options::ParseKivprog(args);
  if (const auto* done = std::get_if<options::TExit>(&command)) return done->Status;
  const options::TCommands id = std::get<options::TCommands>(command);
  if (id & (options::Cmd::History | options::Cmd::Report)) return cli::HistoryCommand(args);
  if (id & (options::Cmd::Ports | options::Cmd::Image)) {
    const auto given = options::Parse(id, {args.begin() + 1, args.end()});
    if (const auto* done = std::get_if<options::TExit>(&given)) return done->Status;
    return id == options::Cmd::Ports ? ListPorts() : ShowImage();
  }
  const auto parsed = options::ParseRunCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TRunCommand& run = std::get<options::TRunCommand>(parsed);
  return id == options::Cmd::Station ? cli::RunStation(run) : cli::RunJobs(run);
}
