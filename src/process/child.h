// The platform half of Run: a started child and the steps that see it through. The
// platform files (process_posix.cpp, process_win32.cpp) implement it.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "process/process.h"

namespace fh::process {

// A started child: its process, what ends it with everything it started (a process group or
// a job object) and the read ends of its two output pipes. Each platform file defines it.
struct Child;
struct ChildDeleter {
  void operator()(Child* c) const;
};
using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

// Starts `cmd` with empty standard input and its output on pipes. Errors: "pipe", "start
// PROGRAM" and the like with the OS code; nothing is left running after one.
Result<ChildPtr> spawn(const Command& cmd);

// Ends the child and everything it started. Callable from any thread, any number of times,
// until reap has returned; a child that has ended already is left alone.
void killTree(Child& c);

// Feeds the child's standard output and standard error to the sinks until both are closed,
// each stream's sink on one thread at a time.
void pump(Child& c, const Sink& out, const Sink& err);

// Waits for the child to end: none when it succeeded, else its failure as a value of
// ExitCategory (an exit status, or minus the signal that ended it).
std::optional<int> reap(Child& c);

}  // namespace fh::process
