// fhagent: the backup agent, as a service or a console program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "agent/config.h"
#include "agent/run.h"
#include "base/environ.h"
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

Result<> runAgent(const Context& ctx, const std::string& passphrase, const agent::Config& cfg) {
  auto opts = agent::LogOptions(cfg);
  bool service = winservice::IsService().value_or(false);
  logfile::Detach detach = logfile::Attach(opts.folder, opts.base, service);
  Logf("Fernhollow agent {} starting: repo={} state={} sources={}", buildinfo::String(buildinfo::Get()),
       cfg.RepoBaseDir, cfg.StateDB, cfg.Sources.size());
  Result<> r = agent::Run(ctx, passphrase, cfg);
  if (!r && !ctx.Done()) {
    detach();
    return r.error().wrap("agent");
  }
  Logf("Fernhollow agent stopped");
  detach();
  return {};
}

// The process's exit status when it ran as a service (and has stopped by now).
std::optional<int> runService(const std::string& passphrase, const agent::Config& cfg) {
  auto out = winservice::Run(kServiceName, [&](const Context& ctx) { return runAgent(ctx, passphrase, cfg); });
  if (out.err) {
    if (!out.ranAsService) return std::nullopt;
    return static_cast<int>(out.exitCode);
  }
  if (!out.ranAsService) {
    Logf("Fernhollow: could not determine service context ({}); running in console mode", out.err.error().message());
    return std::nullopt;
  }
  fatal("service run: " + out.err.error().message());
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
  if (!loaded) fatal(loaded.error().message() + " (see configs/agent.example.json)");
  if (!loaded->found) {
    Logf("Fernhollow: no config at {} \xE2\x80\x94 starting unconfigured; set this machine up from the console",
         *configPath);
  }
  std::string passphrase = Getenv("FERNHOLLOW_PASSPHRASE").value_or("");
  if (auto status = runService(passphrase, loaded->config)) return *status;

  Context ctx = Context::Background().WithCancel();
  {
    SignalWatch watch(ctx);
    if (auto r = runAgent(ctx, passphrase, loaded->config); !r) fatal(r.error().message());
  }
  return 0;
}

}  // namespace
}  // namespace fh

int main(int argc, char** argv) {
  fh::ShareOneHeap();
  fh::logfile::InstallCrashReport("fhagent");
  return fh::Main(fh::Utf8Args(argc, argv));
}
