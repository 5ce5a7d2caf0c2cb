// The first interrupt asks the run to stop and says how in the exit status; a closed pipe is no
// interrupt at all. (The second one ends the process: the end-to-end tests show it.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "Signals.h"

namespace kiv::cli {
namespace {

TEST(Signals, AFirstInterruptAsksToStopAndAClosedPipeIsIgnored) {
  CatchInterrupts();
  EXPECT_FALSE(StopRequested());
  EXPECT_EQ(StopExitStatus(), 0);

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  const char byte = 1;
  EXPECT_EQ(write(pipeEnds[1], &byte, 1), -1);  // EPIPE, and the process lives on
  close(pipeEnds[1]);
  EXPECT_FALSE(StopRequested());

  RaiseStop(SIGTERM);
  EXPECT_TRUE(StopRequested());
  EXPECT_EQ(StopExitStatus(), 143);
}

}  // namespace
}  // namespace kiv::cli
