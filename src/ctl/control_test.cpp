// The control-plane commands against the control-plane test peer, with an administrator's and
// a viewer's identity.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "control/control.h"
#include "control/testdata/peer.h"
#include "ctl/ctl.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::ctl {
namespace {

namespace fs = std::filesystem;

// What one command left behind. rc starts at -1, so an Outcome that was never filled in cannot
// pass for a success.
struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
};

// Gives each test its own folder, its own peer and two identities as ready-made flag lists, so
// that a test only adds the flags of the command it is about.
class FhctlControlTest : public ::testing::Test {
 protected:
  // The commands take paths, not PEM text, so each certificate and key is first written to a file.
  // Creating an identity also records its role at the peer, which is why ops-admin and ops-viewer
  // turn up in the role listings below.
  void SetUp() override {
    ca_ = dir_.Write("ca.pem", peer_.CACertPEM()).string();
    auto admin = peer_.Identity("ops-admin", "admin");
    auto viewer = peer_.Identity("ops-viewer", "viewer");
    adminFlags_ = {"-control", peer_.BaseURL(),
                   "-cacert",  ca_,
                   "-cert",    dir_.Write("admin.pem", admin.certPEM).string(),
                   "-key",     dir_.Write("admin.key", admin.keyPEM).string()};
    viewerFlags_ = {"-control", peer_.BaseURL(),
                    "-cacert",  ca_,
                    "-cert",    dir_.Write("viewer.pem", viewer.certPEM).string(),
                    "-key",     dir_.Write("viewer.key", viewer.keyPEM).string()};
  }

  // Runs a command through ctl::Run with the arguments in the order a user would type them: the
  // word, the shared flags, then its own. Both streams are captured, and getenv answers nullopt
  // for every name, so the commands see no variables of the test machine through Env.
  static Outcome run(const std::string& cmd, const std::vector<std::string>& flags,
                     const std::vector<std::string>& more = {}) {
    std::ostringstream out, err;
    Env env{.out = out, .err = err, .getenv = [](const std::string&) { return std::optional<std::string>(); }};
    std::vector<std::string> args{cmd};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), more.begin(), more.end());
    Outcome o;
    o.rc = ctl::Run(env, args);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  fh::testing::TempDir dir_;
  control::testdata::Peer peer_;
  std::string ca_;
  std::vector<std::string> adminFlags_, viewerFlags_;
};

TEST_F(FhctlControlTest, EnrollWritesCertificateAndOwnerOnlyKey) {
  auto out = dir_ / "ids" / "laptop";  // parents are created too
  auto token = peer_.NewToken();
  // The id has a space in it, to show that it is quoted in the output.
  auto o = run("enroll", {"-control", peer_.BaseURL(), "-cacert", ca_, "-token", token, "-client", "laptop 7", "-out",
                          out.string()});
  // Stops the test here on failure, since the files read below would not exist.
  ASSERT_EQ(o.rc, 0) << o.err;
  std::string certPath = out.string() + "/client-cert.pem";
  std::string keyPath = out.string() + "/client-key.pem";
  EXPECT_EQ(o.out, "enrolled \"laptop 7\"; wrote " + certPath + " and " + keyPath + "\n");
  EXPECT_EQ(o.err, "");
  auto cert = ReadFile(certPath);
  auto key = ReadFile(keyPath);
  ASSERT_TRUE(cert && key);
  EXPECT_TRUE(cert->starts_with("-----BEGIN CERTIFICATE-----")) << *cert;
  EXPECT_NE(key->find("PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(control::NewClient(peer_.BaseURL(), peer_.CACertPEM(), *cert, *key).has_value())
      << "the two files make a working identity";
  // The permission checks are skipped under Wine. Elsewhere the key must be the owner's alone and
  // the certificate must not be.
  if (!fh::testing::RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(keyPath));
    EXPECT_FALSE(IsOwnerOnly(certPath));
  }

  // The token is spent: the server's refusal, with its status, and nothing overwritten.
  auto again = run("enroll", {"-control", peer_.BaseURL(), "-cacert", ca_, "-token", token, "-client", "other", "-out",
                              out.string()});
  EXPECT_EQ(again.rc, 1);
  // "enroll: " appears twice because enrollCmd puts its own in front of an error text that already
  // starts with one.
  EXPECT_EQ(again.err,
            "fhctl: enroll: enroll: server returned 403 Forbidden: invalid or already-used enrollment token\n");
  // The command asks the server before it writes, so a refusal leaves the first certificate in
  // place.
  EXPECT_EQ(ReadFile(certPath).value_or(""), *cert);
}

// One long sequence against a single peer: each step builds on what the earlier ones left there,
// so their order matters.
TEST_F(FhctlControlTest, AdministratorManagesPoliciesAssignmentsRolesAndDefaults) {
  // Unknown keys in the file are dropped: only the record's own keys reach the server.
  auto file = dir_.Write("office.json", R"({"sources": [
      {"id": "docs", "name": "Documents", "paths": ["C:\\Users"], "schedule": {"cron": "0 2 * * *"}, "colour": "red"},
      {"id": "mail", "name": "Mail", "paths": ["D:\\Mail"], "schedule": {"cron": "30 * * * *"}}],
    "comment": "not a policy field"})");
  struct Step {
    const char* cmd;
    std::vector<std::string> flags;
    std::string out;
  };
  // The "policies" step shows the sum of those before it. The policy "empty" is deleted, pc-2 is
  // unassigned and pc-3 has its role cleared, which leaves office with 2 sources, one assignment
  // for pc-1, and roles for pc-1 and the two fixture identities. The last step then clears both
  // defaults.
  const Step steps[] = {
      {"policy-set", {"-id", "office", "-file", file.string()}, "policy \"office\" set (2 sources)\n"},
      {"policy-set",
       {"-id", "empty", "-file", dir_.Write("empty.json", "{}").string()},
       "policy \"empty\" set (0 sources)\n"},
      {"assign", {"-client", "pc-1", "-policy", "office"}, "pc-1 -> office\n"},
      {"assign", {"-client", "pc-2", "-policy", "empty"}, "pc-2 -> empty\n"},
      {"assign", {"-client", "pc-2"}, "pc-2 unassigned\n"},
      {"role", {"-client", "pc-1", "-role", "operator"}, "pc-1 role -> operator\n"},
      {"role", {"-client", "pc-1", "-role", "custodian"}, "pc-1 role -> custodian\n"},  // the server decides
      {"role", {"-client", "pc-3", "-role", "viewer"}, "pc-3 role -> viewer\n"},
      {"role", {"-client", "pc-3"}, "pc-3 role -> -\n"},
      {"defaults", {"-policy", "office", "-role", "agent"}, "defaults set: policy=office role=agent\n"},
      {"policy-del", {"-id", "empty"}, "policy \"empty\" deleted\n"},
      {"policies",
       {},
       "POLICY  SOURCES\n"
       "office  2\n"
       "\n"
       "default policy: office\n"
       "default role: agent\n"
       "\n"
       "assignments:\n"
       "  pc-1 -> office\n"
       "\n"
       "roles:\n"
       "  ops-admin -> admin\n"
       "  ops-viewer -> viewer\n"
       "  pc-1 -> custodian\n"},
      {"defaults", {}, "defaults set: policy=- role=-\n"},
  };
  for (const auto& s : steps) {
    // A step has either no flags or at least two, so flags[1] exists whenever flags[0] does.
    SCOPED_TRACE(std::string(s.cmd) + " " + (s.flags.empty() ? "" : s.flags[0] + " " + s.flags[1]));
    auto o = run(s.cmd, adminFlags_, s.flags);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, s.out);
  }
  // Looks at the peer's own settings, to confirm what reached it and not just what the commands
  // printed.
  auto cfg = json::Parse(peer_.AdminConfigJSON());
  ASSERT_TRUE(cfg.has_value());
  // The closing "defaults" step had no flags, so it sent two empty strings over "office" and
  // "agent".
  EXPECT_EQ((*cfg)["defaultPolicy"], "");
  EXPECT_EQ((*cfg)["defaultRole"], "");
  auto office = (*cfg)["policies"]["office"];
  // Decoding into the record and encoding it again drops unknown keys at both levels: "comment" on
  // the policy and "colour" on a source.
  EXPECT_FALSE(office.contains("comment"));
  EXPECT_FALSE(office["sources"][0].contains("colour"));
  EXPECT_EQ(office["sources"][1]["paths"][0], "D:\\Mail");

  // Deleting what is not there is the server's refusal, status included.
  auto gone = run("policy-del", adminFlags_, {"-id", "empty"});
  // The policy was already removed by the "policy-del" step, so this second delete must fail.
  EXPECT_EQ(gone.rc, 1);
  EXPECT_EQ(gone.err,
            "fhctl: delete policy: POST /api/admin/policy/delete: server returned 404 Not Found: no policy empty\n");
}

TEST_F(FhctlControlTest, ViewerReadsButIsRefusedOnAdministration) {
  // A policy with no sources is enough to pass the local check, so that "policy-set" gets as far
  // as the server.
  auto policy = dir_.Write("p.json", R"({"sources":[]})").string();
  struct Case {
    const char* cmd;
    std::vector<std::string> flags;
    std::string err;
  };
  // The shared end of each message; the cases put the command's own prefix and the request path in
  // front of it.
  const std::string refused = ": server returned 403 Forbidden: forbidden for role viewer\n";
  const Case cases[] = {
      {"policy-set", {"-id", "p", "-file", policy}, "fhctl: set policy: POST /api/admin/policy/set" + refused},
      {"policy-del", {"-id", "p"}, "fhctl: delete policy: POST /api/admin/policy/delete" + refused},
      {"assign", {"-client", "pc-1", "-policy", "p"}, "fhctl: assign: POST /api/admin/assign" + refused},
      {"role", {"-client", "pc-1", "-role", "admin"}, "fhctl: set role: POST /api/admin/role" + refused},
      {"defaults", {"-role", "admin"}, "fhctl: set defaults: POST /api/admin/defaults" + refused},
  };
  // Compared again after the loop, to catch a change that was made in spite of a refusal.
  const std::string before = peer_.AdminConfigJSON();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto o = run(c.cmd, viewerFlags_, c.flags);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(peer_.AdminConfigJSON(), before) << "nothing changed";

  // Reading is open to the same identity. With no policies and no assignments, the table is only
  // its header and the assignments part is missing.
  auto policies = run("policies", viewerFlags_);
  EXPECT_EQ(policies.rc, 0) << policies.err;
  EXPECT_EQ(policies.out,
            "POLICY  SOURCES\n\ndefault policy: -\ndefault role: -\n\nroles:\n  ops-admin -> admin\n  ops-viewer -> "
            "viewer\n");

  // A client identity without a reading role gets the server's refusal for the fleet too.
  auto agent = peer_.Identity("pc-9", "agent");
  auto refusedFleet =
      run("fleet", {"-control", peer_.BaseURL(), "-cacert", ca_, "-cert", dir_.Write("pc9.pem", agent.certPEM).string(),
                    "-key", dir_.Write("pc9.key", agent.keyPEM).string()});
  EXPECT_EQ(refusedFleet.rc, 1);
  // The first "status: " is the label given to askControl, the second belongs to the client's own
  // error text.
  EXPECT_EQ(refusedFleet.err, "fhctl: status: status: server returned 403 Forbidden: forbidden for role agent\n");
}

TEST_F(FhctlControlTest, FleetTable) {
  // The peer has seen the viewer (this request) and never a run from it.
  auto o = run("fleet", viewerFlags_);
  ASSERT_EQ(o.rc, 0) << o.err;
  // The dashes stand for an empty run state and a zero time.
  EXPECT_EQ(o.out, "CLIENT      LAST RUN  WHEN  OVERDUE\nops-viewer  -         -     false\n");

  // A fixed answer takes the place of the peer's own, to control the times and the widths. The
  // first run time has half a second and an offset: 02:00:07.5+01:00 is shown as 02:00:07+01:00,
  // with the fraction dropped and the offset kept.
  peer_.Can("GET", "/api/status", {200, R"({"clients":[
             {"clientId":"pc-1","lastSeen":"2026-12-17T08:00:00Z","lastRunState":"SUCCEEDED",
              "lastRunAt":"2026-12-17T02:00:07.5+01:00","overdue":false,"firstSeen":"2026-01-02T00:00:00Z"},
             {"clientId":"laptop-long-name","lastSeen":"2026-12-01T08:00:00Z","lastRunState":"FAILED",
              "lastRunAt":"2026-12-01T01:00:00Z","overdue":true,"firstSeen":"2026-01-02T00:00:00Z"}]})"});
  o = run("fleet", viewerFlags_);
  ASSERT_EQ(o.rc, 0) << o.err;
  // The longest id sets the first column: laptop-long-name has 16 characters, and with two spaces
  // after it the next column starts at 18.
  EXPECT_EQ(o.out,
            "CLIENT            LAST RUN   WHEN                       OVERDUE\n"
            "pc-1              SUCCEEDED  2026-12-17T02:00:07+01:00  false\n"
            "laptop-long-name  FAILED     2026-12-01T01:00:00Z       true\n");

  // An empty list is a success with exit code 0, not an error.
  peer_.Can("GET", "/api/status", {200, R"({"clients":[]})"});
  o = run("fleet", viewerFlags_);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "no clients\n");
}

}  // namespace
}  // namespace fh::ctl
