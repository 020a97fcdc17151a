#pragma once

class QWidget;

namespace qel {

class AppRoot;

// The timing trace of the whole-program benchmark (bench/app). With QEL_BENCH_TRACE=<file> set,
// the program appends one line per event to that file, each starting with the steady clock in
// microseconds (CLOCK_MONOTONIC on Linux, which the benchmark reads too):
//   mapped                      the main window's first expose
//   paint <name> x y w h        the first paint of a page or view of a watched name, in screen
//                               coordinates
//   chat <rows> <id> <0|1>      a paint of the open chat's history that shows something new: its
//                               row count, its newest message and whether that one shows its text
//   busy <total>                the event loop's busy time so far in microseconds (at most one
//                               line per 20 ms of it)
//   stall <duration>            a stretch of at least 5 ms in which the loop did not wait
// Without the variable nothing is installed and nothing of this runs.
void installBenchTrace(AppRoot& root, QWidget* window);

}  // namespace qel
