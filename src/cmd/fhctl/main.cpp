// fhctl: the administrator's command-line program.
#include <iostream>

#include "base/environ.h"
#include "base/signals.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  auto args = fh::Utf8Args(argc, argv);
  fh::ctl::PrepareConsole();
  fh::Context ctx = fh::Context::Background().WithCancel();
  // Ctrl+C ends the command's context: a restore stops Kopia and cleans up before exiting.
  fh::SignalWatch watch(ctx);
  fh::ctl::Env env{.out = std::cout,
                   .err = std::cerr,
                   .getenv = [](const std::string& name) { return fh::Getenv(name); },
                   .ctx = ctx,
                   .kopia = "",
                   .errIsTerminal = fh::ctl::StderrIsTerminal()};
  int rc = fh::ctl::Run(env, {args.begin() + (args.empty() ? 0 : 1), args.end()});
  std::cout.flush();
  return rc;
}
