// The snapshot catalogue: list, browse, search, verify and maintenance.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace {

std::string tag(const WireSnapshot& s, const char* name) {
  auto it = s.Tags.find(std::string("tag:") + name);
  return it == s.Tags.end() ? std::string() : it->second;
}

std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

Error notFound(const std::string& id) {
  return Errorf("kopia: snapshot {:?} not found", id);
}

}  // namespace

std::optional<core::DirEntry> parseLsLine(std::string_view line, std::string_view prefix) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Fields: mode, size, date, time, zone, object ID, then the name from its own column.
  // Kopia pads the object ID to 34 characters and puts one space after it, so the name
  // starts there even when it begins with spaces or holds runs of them.
  size_t starts[6];
  size_t ends[6];
  size_t at = 0;
  for (int f = 0; f < 6; ++f) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) return std::nullopt;
    starts[f] = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    ends[f] = at;
  }
  size_t oidLen = ends[5] - starts[5];
  size_t nameAt = starts[5] + std::max<size_t>(34, oidLen) + 1;
  if (nameAt >= line.size()) {
    // Not Kopia's padding after all: fall back to the next field.
    nameAt = ends[5];
    while (nameAt < line.size() && (line[nameAt] == ' ' || line[nameAt] == '\t')) ++nameAt;
    if (nameAt >= line.size()) return std::nullopt;
  }
  std::string_view name = line.substr(nameAt);
  if (TrimSpace(name).empty()) return std::nullopt;
  core::DirEntry e;
  long long size = 0;
  // A size that is not a count of bytes is unknown, not negative.
  if (ParseInt(line.substr(starts[1], ends[1] - starts[1]), size) && size >= 0) e.Size = size;
  if (name.back() == '/') {
    e.IsDir = true;
    name.remove_suffix(1);
    if (name.empty()) return std::nullopt;  // a folder without a name is not an entry
  }
  e.Path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  return e;
}

int64_t parseVerifyCount(std::string_view text) {
  constexpr std::string_view kPhrase = "Finished processing ";
  auto at = text.find(kPhrase);
  if (at == std::string_view::npos) return 0;
  auto fields = Fields(text.substr(at + kPhrase.size()));
  long long n = 0;
  if (fields.empty() || !ParseInt(fields[0], n)) return 0;
  return n;
}

int verifyPercent(double sample) {
  double p = std::round(sample * 100);  // halves away from zero
  if (!(p > 0)) return 0;
  if (p > 100) return 100;
  return static_cast<int>(p);
}

fh::Result<std::vector<WireSnapshot>> session::listSnapshots(const Context& ctx) {
  Engine::Output out;
  if (auto r = e_->runWith(ctx, pass_, false, {}, {"snapshot", "list", "--json", "--all"}, out); !r) return r.error();
  return parseSnapshotList(out.Stdout);
}

fh::Result<std::vector<WireSnapshot>> parseSnapshotList(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_array()) {
    Error cause = v ? Errorf("not a JSON list") : v.error();
    return std::move(cause).wrap("parse snapshot list");
  }
  std::vector<WireSnapshot> all;
  if (auto r = json::Decode(*v, all); !r) return std::move(r.error()).wrap("parse snapshot list");
  // Checkpoints of a snapshot still being made are not snapshots anyone can use.
  std::erase_if(all, [](const WireSnapshot& s) { return !s.Incomplete.empty(); });
  return all;
}

fh::Result<std::optional<WireSnapshot>> session::snapshotByID(const Context& ctx, const std::string& id) {
  // Snapshot ids are letters and digits; anything else names no snapshot (and never reaches
  // Kopia's command line as a flag).
  if (id.empty() || !std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return std::optional<WireSnapshot>();
  // One manifest is read instead of every snapshot's.
  Engine::Output out;
  if (auto r = e_->runWith(ctx, pass_, false, {}, {"manifest", "show", id}, out); !r) {
    if (ToLower(out.Stderr).find("not found") != std::string::npos) return std::optional<WireSnapshot>();
    return r.error();
  }
  return parseManifest(id, out.Stdout);
}

fh::Result<std::optional<WireSnapshot>> parseManifest(const std::string& id, std::string_view text) {
  // "// label key:value" lines before the JSON carry the manifest's labels, among them its
  // type and the snapshot's tags ("tag:<name>").
  std::map<std::string, std::string> labels;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(at, end - at));
    if (!line.starts_with("//")) break;
    constexpr std::string_view kLabel = "// label ";
    if (line.starts_with(kLabel)) {
      std::string_view kv = line.substr(kLabel.size());
      // The key is everything before the last ':' that starts the value; tag keys hold one.
      auto colon = kv.starts_with("tag:") ? kv.find(':', 4) : kv.find(':');
      if (colon != std::string_view::npos) labels[std::string(kv.substr(0, colon))] = std::string(kv.substr(colon + 1));
    }
    at = end + 1;
  }
  auto type = labels.find("type");
  if (type == labels.end() || type->second != "snapshot") return std::optional<WireSnapshot>();
  auto snap = json::Unmarshal<WireSnapshot>(text.substr(std::min(at, text.size())));
  if (!snap) return std::move(snap.error()).wrap("parse snapshot manifest");
  if (!snap->Incomplete.empty()) return std::optional<WireSnapshot>();
  snap->ID = id;
  snap->Tags.clear();
  for (auto& [k, v] : labels) {
    if (k.starts_with("tag:")) snap->Tags[k] = v;
  }
  return std::optional<WireSnapshot>(std::move(*snap));
}

fh::Result<std::vector<core::Snapshot>> session::ListSnapshots(const Context& ctx, const SourceFilter& filter) {
  auto all = listSnapshots(ctx);
  if (!all) return all.error();
  std::vector<core::Snapshot> out;
  for (const auto& s : *all) {
    core::Snapshot x{.ID = s.ID,
                     .ClientID = tag(s, "fh-client"),
                     .SourceName = tag(s, "fh-source"),
                     .SourceID = tag(s, "fh-source-id"),
                     .CreatedAt = s.StartTime,
                     .SizeBytes = s.RootEntry.Summ.Size,
                     .FileCount = s.RootEntry.Summ.Files};
    if (!filter.ClientID.empty() && filter.ClientID != x.ClientID) continue;
    if (!filter.SourceName.empty() && filter.SourceName != x.SourceName) continue;
    out.push_back(std::move(x));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

fh::Result<std::vector<core::DirEntry>> session::Browse(const Context& ctx, const std::string& snapshotID,
                                                        const std::string& dir) {
  auto snap = snapshotByID(ctx, snapshotID);
  if (!snap) return snap.error();
  if (!*snap) return notFound(snapshotID);
  std::string_view rel = trimSlashes(dir);
  // "<snapshot id>/<path>" makes Kopia load one manifest; a root object ID loads them all.
  Engine::Output out;
  auto r = e_->runWith(ctx, pass_, false, {}, {"ls", "-l", "--no-error-summary", snapshotPath(snapshotID, rel)}, out);
  if (!r) return r.error();
  std::vector<core::DirEntry> entries;
  for (auto line : Split(out.Stdout, "\n")) {
    if (auto e = parseLsLine(line, rel)) entries.push_back(std::move(*e));
  }
  return entries;
}

fh::Result<> session::walk(const Context& ctx, const std::string& object,
                           const std::function<bool(const core::DirEntry&)>& onEntry) {
  return e_->lines(ctx, pass_,
                   [&](std::string_view line) {
                     auto e = parseLsLine(line, "");
                     return !e || onEntry(*e);
                   },
                   {"ls", "-l", "-r", "--no-error-summary", object});
}

fh::Result<SearchResult> session::Search(const Context& ctx, const SearchRequest& req) {
  SearchResult res;
  if (TrimSpace(req.Query).size() < 2) return res;
  auto snap = snapshotByID(ctx, req.SnapshotID);
  if (!snap) return snap.error();
  if (!*snap) return notFound(req.SnapshotID);
  size_t limit = static_cast<size_t>(core::ClampSearchLimit(req.Limit));
  auto match = Matcher(req.Query);
  auto r = walk(ctx, req.SnapshotID, [&](const core::DirEntry& e) {
    if (!match(e.Path)) return true;
    if (res.Entries.size() == limit) {
      res.Truncated = true;
      return false;  // one match past the limit is enough to know; Kopia is stopped
    }
    res.Entries.push_back(e);
    return true;
  });
  if (!r) return r.error();
  return res;
}

fh::Result<VerifyReport> session::Verify(const Context& ctx, const VerifyRequest& req) {
  Engine::Output out;
  auto r =
      e_->runWith(ctx, pass_, false, {},
                  {"snapshot", "verify", fmt::format("--verify-files-percent={}", verifyPercent(req.Sample))}, out);
  VerifyReport rep;
  rep.OK = r.has_value();
  rep.Checked = parseVerifyCount(out.Stdout + "\n" + out.Stderr);
  if (rep.OK && rep.Checked == 0) rep.Checked = 1;
  return rep;
}

fh::Result<> session::Maintenance(const Context& ctx, const MaintenanceRequest& req) {
  // "maintenance run" alone is Kopia's quick maintenance, which never deletes unreferenced
  // data; garbage collection needs the full cycle.
  std::vector<std::string> args{"maintenance", "run"};
  if (req.GarbageCollect) args.emplace_back("--full");
  Engine::Output out;
  return e_->runWith(ctx, pass_, false, {}, args, out);
}

fh::Result<PruneReport> session::ApplyRetention(const Context&, const core::RetentionPolicy&) {
  return Errorf("apply retention: not supported; retention is part of the policy each backup writes");
}

fh::Result<> session::DeleteSnapshots(const Context& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    Engine::Output out;
    if (auto r = e_->runWith(ctx, pass_, false, {}, {"snapshot", "delete", id, "--delete"}, out); !r) {
      return std::move(r.error()).wrap(fmt::format("delete snapshot {:?}", id));
    }
  }
  return {};
}

fh::Result<> session::Close() {
  // The bridge that running backups and restores talk through stays up until they have ended.
  workers_.Join();
  return e_->Close();
}

}  // namespace fh::engine::kopia
