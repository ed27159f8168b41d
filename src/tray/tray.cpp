/*
 * Turns the endpoint file and the console's replies into what the tray shows and does. look and
 * backupNow both start from endpoint(), build a client from that record and fetch the statuses
 * under a deadline; look hands the list to summarize, while backupNow asks for a run of each
 * backup in it. openConsole needs the record alone and sends no request itself. FailureWatch works
 * on lists passed to it and is the one part here that remembers anything between calls.
 */
#include "tray/tray.h"

#include <cmath>

#include <fmt/format.h>

#include "base/clock.h"
#include "consoleendpoint/consoleendpoint.h"
#include "scheduler/cron.h"

namespace fh::tray {

// A t later than now gives a negative d, which also reads "just now". Counts are cut, not rounded:
// 73h becomes "3d ago".
std::string since(Time t, Time now) {
  auto d = now.Sub(t);
  if (d < 1min) return "just now";
  if (d < 1h) return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  if (d >= 24h) return fmt::format("{}d ago", std::chrono::duration_cast<std::chrono::hours>(d).count() / 24);
  return fmt::format("{}h ago", std::chrono::duration_cast<std::chrono::hours>(d).count());
}

std::string shortDuration(Duration d) {
  if (d < 1min) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (d < 1h) return fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

std::string backingUp(std::string_view name, int64_t remainingSec, double percent) {
  // Written as a negation so that NaN, like zero and negative values, drops the figures.
  if (!(percent > 0)) return fmt::format("Backing up {}…", name);
  auto s = fmt::format("Backing up {} — {:.0f}%", name, percent);
  if (remainingSec > 0) s += " · " + shortDuration(std::chrono::seconds(remainingSec)) + " left";
  return s;
}

bool overdue(const sourceStatus& s, Time now) {
  if (!s.HasRun || s.FinishedAt.IsZero() || !s.Error.empty() || s.Progress || s.State != "SUCCEEDED") return false;
  // The period is the gap between the two firings that follow the last success, read in the
  // machine's zone so that a daily schedule stays a day apart.
  core::Schedule sched;
  sched.Cron = s.Cron;
  auto first = scheduler::NextAfter(sched, s.FinishedAt.Local());
  if (!first || !first->found) return false;
  auto second = scheduler::NextAfter(sched, first->at);
  if (!second || !second->found) return false;
  // A daily schedule gives 24h here, so the limit is 48h: a success 47 hours old is not overdue,
  // one 72 hours old is.
  auto period = second->at.Sub(first->at);
  return now.Sub(s.FinishedAt) > 2 * period;
}

std::string summarize(const std::vector<sourceStatus>& sources, Time now) {
  if (sources.empty()) return "No backups configured";
  const char* word = sources.size() == 1 ? "source" : "sources";
  int failed = 0;
  const sourceStatus* running = nullptr;
  Time latest;
  Time oldestOverdue;
  for (const auto& s : sources) {
    if (!s.Error.empty()) failed++;
    if (!running && s.Progress) running = &s;
    if (s.HasRun && !s.FinishedAt.IsZero() && (latest.IsZero() || s.FinishedAt > latest)) latest = s.FinishedAt;
    if (overdue(s, now) && (oldestOverdue.IsZero() || s.FinishedAt < oldestOverdue)) oldestOverdue = s.FinishedAt;
  }
  // The order of these returns is the precedence: a running backup hides failures, failures hide
  // overdue backups, and the latest finish time shows only when none of them applies.
  if (running) return backingUp(running->Name, running->Progress->RemainingSec, running->Progress->Percent);
  if (failed > 0) return fmt::format("{} {} · {} failed", sources.size(), word, failed);
  // The age shown is that of the backup left waiting longest: that is the one to look at.
  if (!oldestOverdue.IsZero()) {
    return fmt::format("{} {} · overdue · last backup OK · {}", sources.size(), word, since(oldestOverdue, now));
  }
  if (!latest.IsZero()) return fmt::format("{} {} · last backup OK · {}", sources.size(), word, since(latest, now));
  return fmt::format("{} {} · never backed up", sources.size(), word);
}

bool plainHttpURL(std::string_view url) {
  if (!url.starts_with("http://") || url.size() == 7) return false;
  for (unsigned char c : url) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

app::app(Options o) : o_(std::move(o)) {
  if (o_.endpointFile.empty()) o_.endpointFile = consoleendpoint::DefaultPath();
  // now() calls this without a check, so it has to be filled here; logf and launch may stay empty
  // because they are tested before use.
  if (!o_.now) o_.now = [] { return SystemClock().Now(); };
}

EndpointInfo app::endpoint() const {
  auto r = consoleendpoint::Read(o_.endpointFile);
  if (!r) return {};
  return EndpointInfo{r->URL, r->Addr, r->Token, r->PID, !r->URL.empty()};
}

app::View app::look() const {
  auto ep = endpoint();
  if (!ep.available) return {"Fernhollow agent not running", false, std::nullopt};
  auto ctx = Context::Background().WithTimeout(o_.headerLimit);
  auto list = client(ep).statuses(ctx);
  // The endpoint names a url, so the actions stay on offer even though the console gave no usable
  // answer.
  if (!list) return {"Console not reachable", true, std::nullopt};
  // Built before the list is moved into the view, because summarize still reads it.
  auto header = summarize(*list, now());
  return {std::move(header), true, std::move(*list)};
}

Result<> app::openConsole() const {
  auto ep = endpoint();
  if (!ep.available) return Error(kNotRunning);
  // Logged ahead of the checks below, so a refused address leaves a line too.
  logf("tray: opening console " + ep.addr);
  if (!plainHttpURL(ep.url)) return Error("the console address in the endpoint file is not a plain http address");
  if (!o_.launch) return Error("no way to open the console in this build");
  return o_.launch(ep.url);
}

Result<Started> app::backupNow() const {
  auto ep = endpoint();
  if (!ep.available) return Error(kNotRunning);
  // One deadline covers the status request and all the runs, so a slow reply leaves less time for
  // the backups after it.
  auto ctx = Context::Background().WithTimeout(o_.backupLimit);
  client c(ep);
  auto list = c.statuses(ctx);
  if (!list) return list.error();
  int count = 0;
  std::optional<fh::Error> problem;
  for (const auto& s : *list) {
    auto r = c.run(ctx, s.ID);
    // A problem does not end the loop, and only the first is kept: if the second of three backups
    // answers 404, count ends at 2 and problem names the second.
    if (r && *r == 200) {
      count++;
    } else if (!problem) {
      problem = r ? Errorf("run {}: HTTP {}", s.Name, *r) : r.error();
    }
  }
  // An empty list has no problem, so it yields "Started 0 backups" rather than an error.
  if (count == 0 && problem) return *problem;
  Started out{fmt::format("Started {} {}", count, count == 1 ? "backup" : "backups"), problem};
  logf("tray: " + out.message);
  return out;
}

std::string backupNowText(const Result<Started>& r) {
  if (!r) return "Could not start backup: " + r.error().message();
  if (r->problem) return "Could not start backup: " + r->problem->message();
  return r->message;
}

std::vector<FailureWatch::Failure> FailureWatch::observe(const std::vector<sourceStatus>& sources) {
  std::vector<Failure> out;
  for (const auto& s : sources) {
    if (s.State != "FAILED" || s.FinishedAt.IsZero()) continue;
    auto it = lastFailed_.find(s.ID);
    // An equal finish time is a failure already seen; a later one is a new failure, even with no
    // success in between.
    if (it != lastFailed_.end() && it->second >= s.FinishedAt) continue;
    // Recorded while unprimed as well, which is what makes the first list the baseline.
    lastFailed_[s.ID] = s.FinishedAt;
    if (primed_) out.push_back({s.Name, s.Error});
  }
  primed_ = true;
  return out;
}

std::string failureText(const FailureWatch::Failure& f) {
  if (f.error.empty()) return fmt::format("Backup {} failed", f.name);
  return fmt::format("Backup {} failed: {}", f.name, f.error);
}

}  // namespace fh::tray
