#include "agent/diagnostics.h"

#include "agent/console.h"
#include "base/environ.h"
#include "base/files.h"
#include "buildinfo/buildinfo.h"
#include "diag/diag.h"
#include "engine/kopia/kopia.h"

namespace fh::agent {

localapi::DiagnoseFunc diagnosticsFunc(Agent* ag, const Config& fileCfg) {
  return [ag, fileCfg](Writer& out) -> Result<> {
    Context ctx = Context::Background().WithTimeout(30s);
    Config cfg = applyConnection(fileCfg);
    diag::Bundle bundle(out);
    auto opts = LogOptions(cfg);
    json::Value about = json::Value::object();
    about["role"] = "client";
    about["build"] = json::Encode(buildinfo::Get());
    about["hostname"] = diag::Hostname();
    about["collected"] = FormatRFC3339(SystemClock().Now());
    about["setUp"] = ag != nullptr;
    about["clientId"] = cfg.Control ? cfg.Control->ClientID : "";
    about["paths"] = json::Value::object();
    about["paths"]["repoBaseDir"] = cfg.RepoBaseDir;
    about["paths"]["stateDB"] = cfg.StateDB;
    about["paths"]["logs"] = PathToUtf8(opts.folder);
    bundle.JSON("about.json", about);
    bundle.RedactedJSON("config.json", json::Encode(cfg));
    auto eng = engine::kopia::Engine::New("", cfg.RepoBaseDir, "");
    bundle.Bytes("engine.txt", eng->Describe(ctx));
    // Secrets that may be echoed in a log line (a command line, a storage address).
    std::vector<std::string> secrets;
    if (cfg.Server) secrets.push_back(cfg.Server->Password);
    if (cfg.Control) secrets.push_back(cfg.Control->EnrollToken);
    if (auto pass = Getenv("FERNHOLLOW_PASSPHRASE")) secrets.push_back(*pass);
    bundle.MaskValues(std::move(secrets));
    if (ag != nullptr) {
      bundle.Section("backups.json", [&]() -> Result<> {
        consoleBackend backend(std::shared_ptr<Agent>(ag, [](Agent*) {}));  // borrowed for the call
        auto statuses = backend.Statuses(ctx);
        if (!statuses) return statuses.error();
        bundle.JSON("backups.json", json::Encode(*statuses, json::kEmptyAsArray));
        json::Value history = json::Value::object();
        for (const auto& s : *statuses) {
          auto runs = backend.Runs(ctx, s.ID, 25);
          if (!runs) return runs.error();
          history[s.Name + " [" + s.ID + "]"] = json::Encode(*runs, json::kEmptyAsArray);
        }
        bundle.JSON("history.json", history);
        return {};
      });
    }
    auto logPath = opts.folder / (opts.base + ".log");
    auto crashPath = opts.folder / (opts.base + ".crash.log");
    bundle.Logs(PathToUtf8(logPath), PathToUtf8(crashPath), 3);
    // Kopia writes one log per command; the newest of each kind tell what it last did.
    bundle.NewestTails("kopia-logs/", PathToUtf8(eng->logDir()), kKopiaLogsInBundle);
    return bundle.Close();
  };
}

}  // namespace fh::agent
