// The administrator's command-line program: the command dispatch, each command, and the
// table and size formats they print.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "engine/engine.h"

namespace fh::ctl {

// What a run of the program may touch. Tests give their own streams and environment.
struct Env {
  std::ostream& out;
  std::ostream& err;
  // Reads an environment variable; none when it is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Ends the running command (Ctrl+C); a restore then stops Kopia and cleans up first.
  Context ctx = Context::Background();
  // The Kopia program; empty finds it beside this program or on the search path.
  std::string kopia;
  // Standard error is a terminal: a restore redraws a progress line on it.
  bool errIsTerminal = false;
};

// Runs the command named by args[0] (the program's own name is not included) and returns
// the exit status: 0 on success, 1 for a failure (one "fhctl: " line on err), 2 for a
// usage error.
int Run(Env& env, const std::vector<std::string>& args);

// "512 B", "1.5 KB", "1.0 MB": steps of 1024, one decimal.
std::string HumanSize(int64_t n);

// Cells separated by tabs, one row per line; on Flush every cell followed by a tab is
// padded to its column's widest cell (counted in characters) plus two spaces, and the last
// cell of each row is written as it is.
class Table {
 public:
  explicit Table(std::ostream& out) : out_(out) {}
  void Row(std::string_view line);  // without the line break
  void Flush();

 private:
  std::ostream& out_;
  std::vector<std::vector<std::string>> rows_;
};

// The one-line restore progress: a bar and percentage when the total is known, bytes, files
// and the mean rate since the start.
std::string ProgressLine(const engine::Progress& p, Duration elapsed);

// Standard error is an interactive terminal.
bool StderrIsTerminal();
// Makes the console show UTF-8 output as such (Windows); nothing elsewhere.
void PrepareConsole();

}  // namespace fh::ctl
