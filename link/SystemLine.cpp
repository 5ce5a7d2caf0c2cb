#include "Rfc2217Line.h"
#include "SerialLine.h"

namespace kiv {

namespace {

// Hands each opening to the local port or to a serial server by the port's name, so that every
// place that takes a port name takes a remote one too.
class TSystemLine final : public TSerialLine {
 public:
  void Open(const std::string& name, std::uint32_t baud) override {
    Close();
    if (IsRemotePortName(name)) {
      if (!Remote) Remote = std::make_unique<TRfc2217Line>();
      Current = Remote.get();
    } else {
      Current = Local.get();
    }
    Current->Open(name, baud);
  }
  void Reopen(const std::string& name, std::uint32_t baud) override {
    if (Remote && Current == Remote.get() && IsRemotePortName(name))
      Remote->Reopen(name, baud);
    else
      Open(name, baud);
  }
  void Close() override {
    Local->Close();
    if (Remote) Remote->Close();
  }
  bool IsOpen() const override { return Current->IsOpen(); }
  void SetBreak(bool on) override { Current->SetBreak(on); }
  void SetRts(bool on) override { Current->SetRts(on); }
  void SetDtr(bool on) override { Current->SetDtr(on); }
  void Discard() override { Current->Discard(); }
  void Write(const std::uint8_t* data, std::size_t count) override { Current->Write(data, count); }
  int ReadByte(int timeoutMs) override { return Current->ReadByte(timeoutMs); }

 private:
  std::unique_ptr<TSerialLine> Local = MakeLocalSerialLine();
  std::unique_ptr<TSerialLine> Remote;
  TSerialLine* Current = Local.get();
};

}  // namespace

std::unique_ptr<TSerialLine> MakeSystemSerialLine() {
  return std::make_unique<TSystemLine>();
}

}  // namespace kiv
