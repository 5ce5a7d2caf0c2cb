#pragma once

#include "Image.h"
#include "Run.h"

namespace kiv {

// The firmware update: the boot loader's identification, the version check, the key, the image
// block by block, the version read back, the restart. Fills its outcome as it goes.
class TUpdateRun : TRun {
 public:
  TUpdateRun(TWorkbench& bench, TUpdateOutcome& outcome, const TRunOptions& options);
  void Run();

 private:
  void Steps(const TImage& image);
  // Reads the boot loader's system data (0xF3) into the workbench.
  std::uint8_t ReadVersion();
  void Restart();

  TUpdateOutcome& Out;
};

}  // namespace kiv
