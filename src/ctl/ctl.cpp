/*
 * Turns a command line into one command call and an exit status. Run answers help and an empty
 * command line itself, sends the repository words to their functions and looks up other words with
 * controlCommand; a word unknown there ends as a usage error. The repository commands get the
 * whole args, word included, and use parseFlags and fatal from here to read flags and report
 * failures. Messages written here go to env.err, which leaves env.out to the results.
 */
#include "ctl/ctl.h"

#include <utility>

#include "base/text.h"
#include "ctl/internal.h"

namespace fh::ctl {
namespace {

constexpr std::string_view kUsage =
    "fhctl \xE2\x80\x94 Fernhollow control CLI\n"
    "\n"
    "Usage:\n"
    "  fhctl snapshots [-config F | -repo DIR] [-source NAME] [-client ID]\n"
    "  fhctl browse    [-config F | -repo DIR] -snapshot ID [-path SUBPATH]\n"
    "  fhctl restore   [-config F | -repo DIR] -snapshot ID -target DIR [-conflict overwrite|skip|keep-both] "
    "[-select a/b,c.txt]\n"
    "\n"
    "Control plane (mTLS; needs -control URL and an admin/viewer -cacert/-cert/-key):\n"
    "  fhctl enroll     -control URL -cacert ca.pem -token T -client ID -out DIR\n"
    "  fhctl fleet      ...                      # fleet status (viewer+)\n"
    "  fhctl policies   ...                      # list policies/assignments/roles (admin)\n"
    "  fhctl policy-set ... -id ID -file P.json  # create/replace a policy (admin)\n"
    "  fhctl policy-del ... -id ID               # delete a policy (admin)\n"
    "  fhctl assign     ... -client C -policy P  # assign a client to a policy (admin)\n"
    "  fhctl role       ... -client C -role R    # set a client's role (admin)\n"
    "  fhctl defaults   ... -policy P -role R    # set default policy/role (admin)\n"
    "\n"
    "The repository passphrase is read from FERNHOLLOW_PASSPHRASE.\n";

}  // namespace

int fatal(Env& env, std::string_view msg) {
  // One line, also when the message quotes Kopia's multi-line standard error.
  std::string line;
  // Pieces are trimmed, empty ones dropped and the rest joined by one space: "a\n\n  b\n" comes
  // out as "a b".
  for (auto part : Split(TrimSpace(msg), "\n")) {
    auto p = TrimSpace(part);
    if (p.empty()) continue;
    if (!line.empty()) line += " ";
    line += p;
  }
  env.err << "fhctl: " << line << "\n";
  env.err.flush();
  return 1;
}

std::optional<int> parseFlags(FlagSet& flags, const std::vector<std::string>& args, Env& env) {
  // Skips args[0], the command word, so args must not be empty. Run ensures this by returning
  // before the dispatch when there is no word.
  switch (flags.Parse({args.begin() + 1, args.end()}, env.err)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  return std::nullopt;
}

std::string orDash(const std::string& s) {
  return s.empty() ? "-" : s;
}

int Run(Env& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    env.err << kUsage;
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    env.err << kUsage;
    return 0;
  }
  if (word == "snapshots") return snapshotsCmd(env, args);
  if (word == "browse") return browseCmd(env, args);
  if (word == "restore") return restoreCmd(env, args);
  // Comes last because it covers the remaining words; an empty optional falls through to the error
  // below.
  if (auto cmd = controlCommand(word)) return (*cmd)(env, args);
  env.err << "fhctl: unknown command " << Quote(word) << "\n\n" << kUsage;
  return 2;
}

}  // namespace fh::ctl
