// fhctl: the administrator's command-line program. Its commands arrive with the repository
// and control-plane tooling; this build knows the command words and says so plainly.
#include <cstdio>
#include <set>
#include <string>

#include "base/environ.h"
#include "base/text.h"

namespace {

constexpr const char* kUsage =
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

int main(int argc, char** argv) {
  auto args = fh::Utf8Args(argc, argv);
  if (args.size() < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& cmd = args[1];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    std::fputs(kUsage, stderr);
    return 0;
  }
  static const std::set<std::string> known = {"snapshots",  "browse",     "restore", "enroll", "fleet",   "policies",
                                              "policy-set", "policy-del", "assign",  "role",   "defaults"};
  if (!known.contains(cmd)) {
    std::fprintf(stderr, "fhctl: unknown command %s\n\n%s", fh::Quote(cmd).c_str(), kUsage);
    return 2;
  }
  std::fprintf(stderr, "fhctl: %s is not available in this build yet\n", cmd.c_str());
  return 1;
}
