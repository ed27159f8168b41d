// fhagent: the backup agent, as a service or a console program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "agent/config.h"
#include "agent/instance.h"
#include "agent/run.h"
#include "base/environ.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/heap.h"
#include "base/logger.h"
#include "base/signals.h"
#include "buildinfo/buildinfo.h"
#include "logfile/logfile.h"
#include "winservice/winservice.h"

namespace fh {
namespace {

constexpr const char* kServiceName = "Fernhollow";

// Ends the process at once with status 1; nothing else runs.
[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "fhagent: %s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// What the start-up log says about the configuration file's keys that no setting reads; empty
// when there are none.
std::string unknownSettings(const std::string& configPath, const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  std::string list;
  for (const auto& k : keys) list += fmt::format("{}{:?}", list.empty() ? "" : ", ", k);
  return fmt::format(
      "Fernhollow: {} has settings this agent does not know, which it ignores: {}; check their spelling (see "
      "configs/agent.example.json)",
      configPath, list);
}

// `configWarning`, when not empty, is logged as a warning once the log file is open.
Result<> runAgent(const Context& ctx, const std::string& passphrase, const agent::Config& cfg,
                  const std::string& configWarning) {
  auto opts = agent::LogOptions(cfg);
  bool service = winservice::IsService().value_or(false);
  logfile::Detach detach = logfile::Attach(opts.folder, opts.base, service);
  LogInfof("Fernhollow agent {} starting: repo={} state={} sources={}", buildinfo::String(buildinfo::Get()),
           cfg.RepoBaseDir, cfg.StateDB, cfg.Sources.size());
  if (!configWarning.empty()) LogWarnf("{}", configWarning);
  Result<> r = agent::Run(ctx, passphrase, cfg);
  if (!r && !ctx.Done()) {
    // Under the service the handler files this end as an error once this returns, and then puts
    // back the logger it found; the file stays attached until then, so that line reaches
    // agent.log as well as the Event Log. In a console the caller prints the reason.
    if (!service) detach();
    return r.error().wrap("agent");
  }
  LogInfof("Fernhollow agent stopped");
  detach();
  return {};
}

// Files `reason` as an error in the system's event log and in the log file `opts` names (when its
// folder can be made), without the service manager: its dispatcher could not be reached.
void logUnserved(const std::string& reason, const agent::LogOptionsResult& opts) {
  winservice::CloseFunc closeEventLog = winservice::openEventLog(kServiceName);
  logfile::Detach detach = logfile::Attach(opts.folder, opts.base, false);
  LogErrorf("Fernhollow: cannot start: {}", reason);
  detach();
  closeEventLog();
}

// The process's exit status when it ran as a service (and has stopped by now).
std::optional<int> runService(const std::string& passphrase, const agent::Config& cfg,
                              const std::string& configWarning) {
  auto out =
      winservice::Run(kServiceName, [&](const Context& ctx) { return runAgent(ctx, passphrase, cfg, configWarning); });
  if (out.dispatched) {
    if (!out.ranAsService) return std::nullopt;
    return static_cast<int>(out.exitCode);
  }
  if (!out.ranAsService) {
    LogWarnf("Fernhollow: could not determine service context ({}); running in console mode",
             out.dispatched.error().message());
    return std::nullopt;
  }
  std::string reason = "service run: " + out.dispatched.error().message();
  logUnserved(reason, agent::LogOptions(cfg));
  fatal(reason);
}

// A failure before the agent runs (a configuration that cannot be loaded, the state held by
// another agent) under the service manager: nobody reads standard error there, so the service
// starts, files the reason as an error in the Event Log and in the log file `opts` names (when
// its folder can be made), and stops with exit code 1. Not a service: no status, and the caller
// ends the process with the reason on standard error.
std::optional<int> refuseAsService(const std::string& reason, const agent::LogOptionsResult& opts) {
  auto out = winservice::Run(kServiceName, [&](const Context&) -> Result<> {
    logfile::Detach detach = logfile::Attach(opts.folder, opts.base, false);
    LogErrorf("Fernhollow: cannot start: {}", reason);
    detach();
    return Error(reason);
  });
  if (!out.ranAsService) return std::nullopt;
  if (!out.dispatched) {
    std::string both = reason + " (service run: " + out.dispatched.error().message() + ")";
    logUnserved(both, opts);
    fatal(both);
  }
  return static_cast<int>(out.exitCode);
}

int Main(const std::vector<std::string>& args) {
  FlagSet flags(args.empty() ? "fhagent" : args[0]);
  std::string* configPath = flags.String("config", "fernhollow-agent.json", "path to the agent config JSON");
  bool* version = flags.Bool("version", false, "print the version and exit");
  switch (flags.Parse({args.begin() + (args.empty() ? 0 : 1), args.end()}, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  if (*version) {
    std::cout << "Fernhollow agent " << buildinfo::String(buildinfo::Get()) << std::endl;
    return 0;
  }
  auto loaded = agent::LoadOrDefault(*configPath);
  if (!loaded) {
    std::string reason = loaded.error().message() + " (see configs/agent.example.json)";
    if (auto status = refuseAsService(reason, agent::LogOptions(agent::DefaultConfig()))) return *status;
    fatal(reason);
  }
  const std::string configWarning = unknownSettings(*configPath, loaded->unknownKeys);
  if (!loaded->found) {
    LogInfof("Fernhollow: no config at {} \xE2\x80\x94 starting unconfigured; set this machine up from the console",
             *configPath);
  }
  // One agent per state database, settled before anything of the state is opened; held until
  // the process ends.
  auto instance = agent::LockState(loaded->config.StateDB);
  if (!instance) {
    if (auto status = refuseAsService(instance.error().message(), agent::LogOptions(loaded->config))) return *status;
    fatal(instance.error().message());
  }
  std::string passphrase = Getenv("FERNHOLLOW_PASSPHRASE").value_or("");
  if (auto status = runService(passphrase, loaded->config, configWarning)) return *status;

  Context ctx = Context::Background().WithCancel();
  {
    SignalWatch watch(ctx);
    if (auto r = runAgent(ctx, passphrase, loaded->config, configWarning); !r) fatal(r.error().message());
  }
  return 0;
}

}  // namespace
}  // namespace fh

int main(int argc, char** argv) {
  // Started from a shell, the umask may be 022: the database and logs must not be readable to
  // others whoever started the agent.
  fh::RestrictNewFiles();
  fh::ShareOneHeap();
  fh::logfile::InstallCrashReport("fhagent");
  return fh::Main(fh::Utf8Args(argc, argv));
}
