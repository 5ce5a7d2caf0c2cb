#include "Rfc2217Line.h"
#include "SerialLine.h"

namespace kiv {

namespace {

// The local line, made before the routing base that starts on it.
struct TLocalLine {
  std::unique_ptr<TSerialLine> Local = MakeLocalSerialLine();
};

// Hands each opening to the local port or to a serial server by the port's name, so that every
// place that takes a port name takes a remote one too.
class TSystemLine final : private TLocalLine, public TRoutingLine {
 public:
  TSystemLine() : TRoutingLine(*Local) {}

  void Close() override {
    Local->Close();
    if (Remote) Remote->Close();
  }

 private:
  TSerialLine& LineFor(const std::string& name) override {
    if (!IsRemotePortName(name)) return *Local;
    if (!Remote) Remote = std::make_unique<TRfc2217Line>();
    return *Remote;
  }

  std::unique_ptr<TSerialLine> Remote;
};

}  // namespace

std::unique_ptr<TSerialLine> MakeSystemSerialLine() {
  return std::make_unique<TSystemLine>();
}

}  // namespace kiv
