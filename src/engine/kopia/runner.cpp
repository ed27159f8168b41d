// Starting Kopia commands, reading their output and turning failures into errors.
#include <fmt/format.h>

#include <initializer_list>

#include "base/files.h"
#include "base/text.h"
#include "engine/kopia/internal.h"
#include "process/process.h"

namespace fh::engine::kopia {
namespace {

// lines() gives this to its splitter, so a single output line longer than 262144 bytes ends in an
// error instead of growing in memory.
constexpr size_t kLineLimit = 256 * 1024;
constexpr size_t kStderrLimit = 65536;
constexpr size_t kMaxErrorLines = 50;

// Expects a trimmed line, since the spinner character must come first. "| 3 hashing, 5 hashed"
// matches; "|3 hashing," does not, for want of a blank after the bar.
bool isSpinnerLine(std::string_view t) {
  // "^[|/\-\\*]\s+\d+\s+hashing," -- Kopia's rewritten progress line.
  if (t.size() < 2 || std::string_view("|/-\\*").find(t[0]) == std::string_view::npos) return false;
  size_t i = 1;
  auto space = [&] {
    size_t from = i;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    return i > from;
  };
  if (!space()) return false;
  size_t from = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == from || !space()) return false;
  return t.substr(i).starts_with("hashing,");
}

}  // namespace

// Joins the arguments for error messages, masking the WebDAV password in both spellings:
// {"--webdav-password", "x", "--json"} gives "--webdav-password *** --json". Everything else is
// copied as it is, so another secret option needs its own branch here.
std::string sanitizeArgs(const std::vector<std::string>& args) {
  std::string out;
  bool hideNext = false;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (hideNext) {
      out += "***";
      hideNext = false;
      continue;
    }
    if (a == "--webdav-password") {
      hideNext = true;
    } else if (a.starts_with("--webdav-password=")) {
      out += "--webdav-password=***";
      continue;
    }
    out += a;
  }
  return out;
}

// Both \r and \n end a line, so progress rewritten in place falls apart into lines that can be
// dropped, and the empty piece inside \r\n goes with the blank ones. Of 52 useful lines the first
// 50 are kept, followed by "... and 2 more line(s)".
std::string errorText(std::string_view s) {
  std::vector<std::string_view> kept;
  size_t more = 0;
  size_t at = 0;
  // at may equal s.size() for one last, empty piece, as with empty input; end + 1 then passes the
  // size and ends the loop.
  while (at <= s.size()) {
    size_t end = s.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (TrimSpace(line).empty() || isSpinnerLine(TrimSpace(line))) continue;
    if (kept.size() < kMaxErrorLines) {
      kept.push_back(line);
    } else {
      ++more;
    }
  }
  std::string out;
  for (auto l : kept) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  if (more > 0) out += fmt::format("\n... and {} more line(s)", more);
  return out;
}

// The password goes into the environment, which keeps it out of the argument list that failure()
// quotes.
process::Command Engine::command(const std::string& pass, bool lowPriority, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extraEnv) const {
  process::Command c{.Program = bin_, .Args = args, .LowPriority = lowPriority};
  c.Env = {
      "KOPIA_CONFIG_PATH=" + PathToUtf8(configPath_),
      "KOPIA_CACHE_DIRECTORY=" + PathToUtf8(cacheDir_),
      "KOPIA_CHECK_FOR_UPDATES=false",
      "KOPIA_PASSWORD=" + pass,
      // An inherited "true" would print sizes in KiB/GiB, which the parsers do not read.
      "KOPIA_BYTES_STRING_BASE_2=false",
      // Kopia's own logs stay under the agent's folder, not in the service account's profile.
      "KOPIA_LOG_DIR=" + PathToUtf8(logDir_),
  };
  c.Env.insert(c.Env.end(), extraEnv.begin(), extraEnv.end());
  return c;
}

// Collects the whole output in out, which stays filled on failure too. progress gets each stderr
// chunk as it arrives, not cut into lines.
fh::Result<> Engine::runWith(const Context& ctx, const std::string& pass, bool lowPriority,
                             const process::Sink& progress, const std::vector<std::string>& args, Output& out,
                             const std::vector<std::string>& extraEnv) {
  out = {};
  auto cmd = command(pass, lowPriority, args, extraEnv);
  // Taken before the start, because failure() ignores bridge errors older than this.
  Time start = clock_->Now();
  auto r = process::Run(
      ctx, cmd, [&](std::string_view b) { out.Stdout.append(b); },
      [&](std::string_view b) {
        out.Stderr.append(b);
        if (progress) progress(b);
      });
  if (!r) return failure(start, args, r.error(), out.Stderr);
  return {};
}

// Feeds stdout to onLine line by line. A false from onLine ends Kopia early and counts as success.
fh::Result<> Engine::lines(const Context& ctx, const std::string& pass,
                           const std::function<bool(std::string_view)>& onLine, const std::vector<std::string>& args) {
  // Cancelling the child stops this run alone, so ctx.Err() below still tells whether the caller
  // cancelled.
  Context child = ctx.WithCancel();
  process::LineSplitter splitter(kLineLimit);
  process::BoundedBuffer errBuf(kStderrLimit);
  bool stopped = false;
  auto take = [&](std::string_view l) {
    if (!onLine(l)) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto cmd = command(pass, false, args, {});
  Time start = clock_->Now();
  auto r = process::Run(
      child, cmd,
      [&](std::string_view chunk) {
        if (stopped || splitter.failed()) return;  // read and dropped until Kopia is gone
        if (!splitter.Write(chunk, take)) child.Cancel();
      },
      [&](std::string_view chunk) { errBuf.Write(chunk); });
  // Hands over a last line that has no line break, but only after a good exit, as a killed run may
  // leave half a line. take can still set stopped here, so the checks follow.
  if (!stopped && !splitter.failed() && r) splitter.Finish(take);
  // Looked at before r, since the cancel that follows a stop can make Run report an error.
  if (stopped) return {};
  if (splitter.failed()) return Errorf("read kopia output: token too long (a line exceeds {} bytes)", kLineLimit);
  if (auto done = ctx.Err(); !done) return done.error();
  if (!r) return failure(start, args, r.error(), errBuf.str());
  return {};
}

// The first explanation that fits wins: a bridge error, a missing repository, a program that
// cannot start, a plain sentence, and last Kopia's own text with the command around it.
Error Engine::failure(Time start, const std::vector<std::string>& args, const Error& procErr,
                      std::string_view stderrText) {
  if (bridge_) {
    // An error dated before start belongs to an earlier command and must not explain this one.
    if (auto f = bridge_->LastUpstreamError(); f && f->At >= start) {
      return f->Err.wrap(kUnreachable, "cannot reach the backup server at " + bridge_->Upstream());
    }
  }
  std::string lowered = ToLower(stderrText);
  // A folder repository whose folder is gone reads as a storage path that cannot be found.
  bool folderGone = lowered.find("cannot access storage path") != std::string::npos &&
                    (lowered.find("no such file or directory") != std::string::npos ||
                     lowered.find("cannot find the path specified") != std::string::npos);
  if (folderGone || lowered.find("error getting kopia.repository blob: blob not found") != std::string::npos) {
    std::string_view t = TrimSpace(stderrText);
    auto cut = t.find_last_of("\r\n");
    std::string_view last = TrimSpace(cut == std::string_view::npos ? t : t.substr(cut + 1));
    return Error(kRepositoryMissing, fmt::format("{} (kopia: {})", kRepositoryMissing.text, last));
  }
  if (procErr.code() && isNotFound(procErr.code())) {
    return Errorf("kopia {}: cannot start the backup engine: {}", sanitizeArgs(args), notFoundText(bin_));
  }
  if (auto plain = plainFailure(stderrText, repoPath_)) return *plain;
  std::string text = errorText(stderrText);
  std::string what = fmt::format("kopia {}: {}", sanitizeArgs(args), procErr.message());
  // Stderr holding nothing but blanks and spinner lines leaves the process error as the only
  // message.
  if (text.empty()) return Error(std::move(what));
  // Only what Kopia said decides the identity: the arguments name folders, whose names may
  // hold any words.
  const Sentinel* id = identify(text);
  Error said = id ? Error(*id, std::move(text)) : Error(std::move(text));
  if (maintenanceOnly(said.text())) return std::move(said).wrap(kOnlyMaintenanceFailed, std::move(what));
  return std::move(said).wrap(std::move(what));
}

// Searches lowered text, so the phrases below must be in lower case. An empty result lets
// failure() go on to its general wording.
std::optional<Error> plainFailure(std::string_view stderrText, const std::filesystem::path& repoPath) {
  std::string s = ToLower(stderrText);
  auto has = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (s.find(p) != std::string::npos) return true;
    }
    return false;
  };
  // Kopia repeats one write failure for every file it was saving, kilobytes of it; the
  // sentence says what a person needs to know. Kopia's own log keeps the details.
  std::string repo = PathToUtf8(repoPath);
  // An empty path would be found in any text, hence the first test.
  bool mentionsRepo = !repo.empty() && s.find(ToLower(repo)) != std::string::npos;
  if (has({"no space left on device", "not enough space on the disk", "disk quota exceeded"})) {
    if (mentionsRepo) return Error(kNoSpace, fmt::format("the disk holding the repository folder {} is full", repo));
    return Error(kNoSpace, "the disk is full");
  }
  bool writing = has({"putblobinpath", "cannot create temporary file", "cannot create directory"});
  // A refusal counts only together with a sign of writing; alone it could come from reading a
  // source file.
  if (writing && has({"permission denied", "operation not permitted", "read-only file system", "access is denied"})) {
    return Error(kRepositoryReadOnly,
                 mentionsRepo ? fmt::format("cannot write to the repository folder {}: it is read-only", repo)
                              : std::string("cannot write to the repository: it is read-only"));
  }
  return std::nullopt;
}

}  // namespace fh::engine::kopia
