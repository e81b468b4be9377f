#pragma once
// Stop signals for a command. A command ends at SIGINT or SIGTERM by the signal's own default
// action, so that a shell sees status 130 or 143 and a script that ran it stops as well. Where a
// command writes files or hands its change to the running node, the signal waits for that stretch
// to end (StopHold): an interrupted command has made its change whole or not begun it.
//
// The window and the headless node take these signals differently: they block them and wait for
// them, to shut down in order (main.cpp).

namespace varbo {

// Called once by a command's process before it starts any thread. A stop signal ignored on entry
// (a background job of a script) stays ignored; a blocked one is unblocked.
void installCommandStopSignals();

// While any StopHold lives, a stop signal is held; when the last one ends, a held signal ends the
// process. Any thread; nests.
class StopHold {
 public:
  StopHold();
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
};

}  // namespace varbo
