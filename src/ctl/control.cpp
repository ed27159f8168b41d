// The control-plane commands: enroll, and the fleet and administration commands that need an
// administrator's or viewer's certificate.
#include <fmt/format.h>

#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "control/control.h"
#include "ctl/internal.h"

namespace fh::ctl {
namespace {

// The pointers returned by FlagSet::String for the four shared flags. The values are read after
// parseFlags has run, and each command keeps its FlagSet alive until it returns.
struct ControlFlags {
  std::string* url;
  std::string* cacert;
  std::string* cert;
  std::string* key;
};

// Registers the shared flags on the command's own set, so it has to be called before parseFlags.
// All four default to empty, which openControl takes as missing.
ControlFlags controlFlags(FlagSet& flags) {
  return {flags.String("control", "", "control-plane base URL, e.g. https://server.example:8444"),
          flags.String("cacert", "", "pinned CA certificate PEM file"),
          flags.String("cert", "", "client certificate PEM file (admin/viewer identity)"),
          flags.String("key", "", "client key PEM file")};
}

// The error carries the path as it was typed, so callers can pass the message on without saying
// which file failed.
Result<std::string> readWhole(const std::string& path) {
  auto data = ReadFile(PathFromUtf8(path));
  if (!data) return Errorf("read {}: {}", path, data.error().message());
  return data;
}

// All four flags are checked before any file is read. The files are then read in the order CA,
// certificate, key, and the first unreadable one is reported. The client is given the PEM
// contents, not the paths.
Result<control::Client> openControl(const ControlFlags& f) {
  if (f.url->empty() || f.cacert->empty() || f.cert->empty() || f.key->empty()) {
    return Errorf("-control, -cacert, -cert and -key are required");
  }
  auto ca = readWhole(*f.cacert);
  if (!ca) return ca.error();
  auto cert = readWhole(*f.cert);
  if (!cert) return cert.error();
  auto key = readWhole(*f.key);
  if (!key) return key.error();
  auto c = control::NewClient(*f.url, *ca, *cert, *key);
  if (!c) return Errorf("control client: {}", c.error().message());
  return c;
}

// Zero times (a client that never ran) show as "-".
std::string whenText(const Time& t) {
  return t.IsZero() ? "-" : FormatRFC3339(t);
}

// What every fleet and administration command does once its own flags are checked: open the
// client from the control flags, then ask the server. A failure of `ask` is reported as
// "`what`: <error>" with the failing exit code.
int askControl(Env& env, const ControlFlags& f, std::string_view what,
               const std::function<Result<>(const control::Client&)>& ask) {
  // A failure here is printed without `what`, since it arises before `ask` has run: a missing
  // flag, an unreadable file or a client that could not be built.
  auto c = openControl(f);
  if (!c) return fatal(env, c.error().message());
  if (auto r = ask(*c); !r) return fatal(env, fmt::format("{}: {}", what, r.error().message()));
  // Zero lets a caller write `if (int rc = askControl(...)) return rc;` and print its own result
  // only after the server has agreed.
  return 0;
}

// Exchanges a one-time token for a certificate and key and writes both into the -out folder. It
// does not go through openControl, because there is no client certificate yet; the CA file is the
// only one read.
int enrollCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("enroll");
  auto* url = flags.String("control", "", "control-plane base URL (required)");
  auto* cacert = flags.String("cacert", "", "pinned CA certificate PEM file (required)");
  auto* token = flags.String("token", "", "one-time enrollment token (required)");
  auto* client = flags.String("client", "", "client/identity id, becomes the cert CN (required)");
  auto* out = flags.String("out", ".", "directory to write client-cert.pem and client-key.pem");
  // When parseFlags yields an exit code the command ends with it; an empty result means the flags
  // can be read.
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (url->empty() || cacert->empty() || token->empty() || client->empty()) {
    return fatal(env, "-control, -cacert, -token and -client are required");
  }
  auto ca = readWhole(*cacert);
  if (!ca) return fatal(env, ca.error().message());
  // The CA file is read before this call, so a wrong -cacert path ends the command before the
  // one-time token is used.
  auto answer = control::EnrollFull(env.ctx, *url, *ca, *token, *client);
  if (!answer) return fatal(env, "enroll: " + answer.error().message());

  // The key is the identity: its folder and file are the owner's alone.
  if (auto r = MakeOwnerOnlyDirs(PathFromUtf8(*out)); !r) return fatal(env, r.error().message());
  // Joined with "/" on every platform: -out ids gives ids/client-cert.pem. The same strings are
  // printed at the end.
  std::string certPath = *out + "/client-cert.pem";
  std::string keyPath = *out + "/client-key.pem";
  // A certificate holds no secret, so others may read it, unlike the key below. If this write
  // fails, the command ends before the key file is touched.
  if (auto r = WriteFile(PathFromUtf8(certPath), answer->ClientCertPEM, FileMode::kReadable); !r) {
    return fatal(env, r.error().message());
  }
  if (auto r = WriteFile(PathFromUtf8(keyPath), answer->ClientKeyPEM, FileMode::kOwnerOnly); !r) {
    return fatal(env, r.error().message());
  }
  // The id is quoted so that one with spaces stays clear, as in: enrolled "laptop 7".
  env.out << fmt::format("enrolled {}; wrote {} and {}\n", Quote(*client), certPath, keyPath);
  return 0;
}

// Prints one row per client. The output is written inside the callback, after the status has
// arrived, so a refused request leaves env.out empty.
int fleetCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("fleet");
  auto cf = controlFlags(flags);
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  return askControl(env, cf, "status", [&](const control::Client& c) -> Result<> {
    auto clients = c.Status(env.ctx);
    if (!clients) return clients.error();
    // An empty fleet gets a sentence instead of a table that has only its header.
    if (clients->empty()) {
      env.out << "no clients\n";
      return {};
    }
    Table t(env.out);
    // Tabs separate the cells, and the Table lines them up in columns. A cell must therefore hold
    // no tab of its own.
    t.Row("CLIENT\tLAST RUN\tWHEN\tOVERDUE");
    for (const auto& s : *clients) {
      t.Row(fmt::format("{}\t{}\t{}\t{}", s.ClientID, orDash(s.LastRunState), whenText(s.LastRunAt), s.Overdue));
    }
    // Comes after the last row, because a column's width depends on its widest cell.
    t.Flush();
    return {};
  });
}

// Fetches the administration settings and prints them in up to four parts: policies with their
// source counts, defaults, assignments and roles.
int policiesCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("policies");
  auto cf = controlFlags(flags);
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  // Lives outside the callback, which fills it by reference; it is read only once askControl has
  // returned 0.
  control::AdminConfig cfg;
  if (int rc = askControl(env, cf, "admin config",
                          [&](const control::Client& c) { return c.getJSON(env.ctx, "/api/admin/config", cfg); })) {
    return rc;
  }
  Table t(env.out);
  t.Row("POLICY\tSOURCES");
  for (const auto& [id, p] : cfg.Policies) t.Row(fmt::format("{}\t{}", id, p.Sources.size()));
  t.Flush();
  env.out << fmt::format("\ndefault policy: {}\ndefault role: {}\n", orDash(cfg.DefaultPolicy),
                         orDash(cfg.DefaultRole));
  // Assignments and roles are left out when there are none, while the policy header and the two
  // defaults are printed even with nothing set.
  if (!cfg.Assignments.empty()) {
    env.out << "\nassignments:\n";
    for (const auto& [client, policy] : cfg.Assignments) env.out << fmt::format("  {} -> {}\n", client, policy);
  }
  if (!cfg.Roles.empty()) {
    env.out << "\nroles:\n";
    for (const auto& [client, role] : cfg.Roles) env.out << fmt::format("  {} -> {}\n", client, role);
  }
  return 0;
}

// Stores the policy read from -file under the id given by -id. The work is ordered so that local
// mistakes (flags, unreadable file, bad JSON) end the command before any connection is opened.
int policySetCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("policy-set");
  auto cf = controlFlags(flags);
  auto* id = flags.String("id", "", "policy id (required)");
  auto* file = flags.String("file", "", "policy JSON file (required)");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (id->empty() || file->empty()) return fatal(env, "-id and -file are required");
  // The file is checked before the server is contacted.
  auto text = readWhole(*file);
  if (!text) return fatal(env, text.error().message());
  control::Policy policy;
  auto parsed = json::Parse(*text);
  Result<> decoded = parsed ? json::Decode(*parsed, policy) : Result<>(parsed.error());
  if (!decoded) return fatal(env, fmt::format("parse policy {}: {}", *file, decoded.error().message()));

  // Re-encoded from the record, so only the keys the server knows are sent.
  json::Value body = json::Value::object();
  body["id"] = *id;
  body["policy"] = json::Encode(policy);
  if (int rc = askControl(env, cf, "set policy", [&](const control::Client& c) {
        return c.postJSON(env.ctx, "/api/admin/policy/set", body);
      })) {
    return rc;
  }
  // The number of sources is taken from the local record, not from the server's answer.
  env.out << fmt::format("policy {} set ({} sources)\n", Quote(*id), policy.Sources.size());
  return 0;
}

// Whether the id exists is for the server to say; its refusal is reported after "delete policy: ".
int policyDelCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("policy-del");
  auto cf = controlFlags(flags);
  auto* id = flags.String("id", "", "policy id (required)");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (id->empty()) return fatal(env, "-id is required");
  if (int rc = askControl(env, cf, "delete policy",
                          [&](const control::Client& c) { return c.DeletePolicy(env.ctx, *id); })) {
    return rc;
  }
  env.out << fmt::format("policy {} deleted\n", Quote(*id));
  return 0;
}

// Only -client is required. An empty -policy is a valid request: it is sent as it stands and
// removes the client's assignment.
int assignCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("assign");
  auto cf = controlFlags(flags);
  auto* client = flags.String("client", "", "client id (required)");
  auto* policy = flags.String("policy", "", "policy id (empty unassigns)");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (client->empty()) return fatal(env, "-client is required");
  if (int rc = askControl(env, cf, "assign",
                          [&](const control::Client& c) { return c.Assign(env.ctx, *client, *policy); })) {
    return rc;
  }
  if (policy->empty()) {
    env.out << fmt::format("{} unassigned\n", *client);
  } else {
    env.out << fmt::format("{} -> {}\n", *client, *policy);
  }
  return 0;
}

int roleCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("role");
  auto cf = controlFlags(flags);
  auto* client = flags.String("client", "", "client id (required)");
  auto* role = flags.String("role", "", "role: agent|viewer|operator|admin (empty clears)");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (client->empty()) return fatal(env, "-client is required");
  // The server decides which roles exist; the name goes as typed.
  if (int rc = askControl(env, cf, "set role",
                          [&](const control::Client& c) { return c.SetRole(env.ctx, *client, *role); })) {
    return rc;
  }
  // A cleared role is shown as a dash, for example "pc-3 role -> -".
  env.out << fmt::format("{} role -> {}\n", *client, orDash(*role));
  return 0;
}

// No flag of its own is required, and both values go out on every call. Leaving one out sends it
// empty, so giving -role alone does not keep the earlier default policy.
int defaultsCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("defaults");
  auto cf = controlFlags(flags);
  auto* policy = flags.String("policy", "", "default policy id");
  auto* role = flags.String("role", "", "default role");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (int rc = askControl(env, cf, "set defaults",
                          [&](const control::Client& c) { return c.SetDefaults(env.ctx, *policy, *role); })) {
    return rc;
  }
  env.out << fmt::format("defaults set: policy={} role={}\n", orDash(*policy), orDash(*role));
  return 0;
}

}  // namespace

// The only way into the commands above, which are local to this file: a new one needs a line here
// to be reachable. The word must match exactly; nullopt tells the caller that it is none of these.
std::optional<Command> controlCommand(std::string_view word) {
  if (word == "enroll") return enrollCmd;
  if (word == "fleet") return fleetCmd;
  if (word == "policies") return policiesCmd;
  if (word == "policy-set") return policySetCmd;
  if (word == "policy-del") return policyDelCmd;
  if (word == "assign") return assignCmd;
  if (word == "role") return roleCmd;
  if (word == "defaults") return defaultsCmd;
  return std::nullopt;
}

}  // namespace fh::ctl
