/*
 * Runs a child process through spawn, pump and reap, which each platform defines for itself, and
 * turns the way it ended into a result. It also cuts chunks of bytes into lines, carrying an
 * unfinished line from one Write to the next until a line feed or Finish completes it.
 */
#include "process/process.h"

#include <optional>
#include <string>

#include "process/child.h"

namespace fh::process {

namespace {

class ExitStatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "exit"; }
  std::string message(int v) const override {
    if (v >= 0) return "exit status " + std::to_string(v);
    switch (-v) {
      case 1: return "signal: hangup";
      case 2: return "signal: interrupt";
      case 6: return "signal: aborted";
      case 9: return "signal: killed";
      case 11: return "signal: segmentation fault";
      case 15: return "signal: terminated";
      default: return "signal: " + std::to_string(-v);
    }
  }
};

}  // namespace

const std::error_category& ExitCategory() {
  // Error categories compare by address, so every code has to refer to this one object.
  static const ExitStatusCategory kC;
  return kC;
}

Result<> Run(const Context& ctx, const Command& cmd, const Sink& out, const Sink& err) {
  if (auto done = ctx.Err(); !done) return done.error();
  auto child = spawn(cmd);
  if (!child) return child.error();
  std::optional<int> failed;
  {
    // Ending the context kills the child and all it started, for as long as the child has not
    // been reaped; the hook goes before the child's handles do.
    CancelCallback onStop = ctx.OnCancel([&c = **child] { killTree(c); });
    pump(**child, out, err);
    failed = reap(**child);
  }
  // A child that exited with 0 counts as success even when the context ended meanwhile.
  if (!failed) return {};
  // Goes before the exit failure: a cancelled child fails too, and would otherwise be reported as
  // "signal: killed".
  if (auto done = ctx.Err(); !done) return done.error();
  return Error("", std::error_code(*failed, ExitCategory()));
}

int ExitCode(const Error& e) {
  auto c = e.code();
  if (c.category() != ExitCategory() || c.value() < 0) return -1;
  return c.value();
}

bool LineSplitter::Write(std::string_view b, const std::function<bool(std::string_view)>& line) {
  if (failed_) return false;
  while (!b.empty()) {
    auto nl = b.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(b);
      if (pending_.size() > max_) {
        failed_ = true;
        return false;
      }
      return true;
    }
    std::string_view piece = b.substr(0, nl);
    b.remove_prefix(nl + 1);
    std::string_view ln;
    if (pending_.empty()) {
      ln = piece;
    } else {
      pending_.append(piece);
      ln = pending_;
    }
    // A "\r" still counts here: with a limit of 4, "abcd\r\n" fails at 5 bytes.
    if (ln.size() > max_) {
      failed_ = true;
      return false;
    }
    if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
    bool go = line(ln);
    // Only after the call, since `ln` may be a view into pending_.
    pending_.clear();
    if (!go) return false;
  }
  return true;
}

bool LineSplitter::Finish(const std::function<bool(std::string_view)>& line) {
  if (failed_ || pending_.empty()) return !failed_;
  std::string last = std::move(pending_);
  pending_.clear();
  std::string_view ln = last;
  if (ln.back() == '\r') ln.remove_suffix(1);
  return line(ln);
}

}  // namespace fh::process
