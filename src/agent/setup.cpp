/*
 * Turns a set-up request from the console into a stored connection to a backup server, and opens
 * the control client that later uses it. ConnectBackend hands the request to SetupConnection,
 * which holds setupMu until it returns. With a code, applyCode first fills in the address, the CA
 * file and the token. Then the certificate, the sealed passphrase, the connection file and the
 * reconnect marker are written in that order, so the marker appears only once everything it
 * announces is in place. The completed callback then marks a SetupAgent configured or posts to an
 * agent's reopen channel.
 */
#include "agent/setup.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "agent/console.h"
#include "agent/diagnostics.h"
#include "agent/repo.h"
#include "agent/run.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "ca/ca.h"
#include "control/identity.h"
#include "diag/diag.h"
#include "discovery/mdns/mdns.h"
#include "enrolcode/enrolcode.h"
#include "keystore/dpapi/dpapi.h"
#include "tlsbridge/rewrite.h"

namespace fh::agent {
namespace {

// Two set-ups at once would interleave their files: a second one is turned away while the
// first runs (kSetupBusy), rather than waiting and then overwriting what the first just made.
std::mutex setupMu;

// The probes of one code run side by side, so four dead hosts cost about 5 s together and not 20
// s.
constexpr auto kProbeLimit = 5s;
constexpr auto kHandshakeLimit = 4s;
constexpr auto kDiscoverWindow = 2s;

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? std::string(sep) : "") + list[i];
  return out;
}

// One host's probe. err is set when no CA could be fetched; no err with match false means that
// something else answered. pem is filled only on a match.
struct answer {
  std::string base;
  std::string pem;
  bool match = false;
  std::optional<Error> err;
};

}  // namespace

// done_ is set under the mutex so that a waiter cannot test it, miss the notification and then
// sleep. The lock is released first so that a woken waiter does not block on it again. done_ never
// returns to false.
void SetupAgent::markConfigured() {
  {
    std::lock_guard lock(mu);
    done_ = true;
  }
  cv_.notify_all();
}

bool SetupAgent::Configured() const {
  std::lock_guard lock(mu);
  return done_;
}

bool SetupAgent::WaitConfigured(const Context& ctx, Duration limit) {
  std::unique_lock lock(mu);
  auto now = std::chrono::steady_clock::now();
  // Adding a huge limit such as Duration::max() to now would overflow, so the range is tested by
  // subtraction, and such a limit waits without a deadline until done_ is set or ctx ends.
  if (limit >= std::chrono::steady_clock::time_point::max() - now) return ctx.Wait(cv_, lock, [this] { return done_; });
  return ctx.WaitUntil(cv_, lock, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                       [this] { return done_; });
}

void SetupAgent::Close() {
  // stop_ is emptied before it is called, so an explicit Close followed by the destructor's stops
  // the console once.
  if (auto s = std::exchange(stop_, nullptr)) s();
}

Result<std::shared_ptr<SetupAgent>> openSetupWith(localapi::Console* console, const std::string& problem,
                                                  const Config& fileCfg) {
  // The address default goes into a copy, so the console, its endpoint file and the ports below
  // all work from the same settings.
  Config cfg = fileCfg;
  if (!cfg.Console || cfg.Console->Addr.empty()) {
    ConsoleConfig c = cfg.Console.value_or(ConsoleConfig{});
    c.Addr = "127.0.0.1:0";
    cfg.Console = c;
  }
  std::shared_ptr<localapi::Console> own;
  if (console == nullptr) {
    auto c = localapi::Console::Open(cfg.Console->Addr, endpointFileFor(cfg), ConsoleLimits(cfg));
    if (!c) return c.error();
    own = std::move(*c);
    if (own->URL().empty()) return Errorf("setup console could not start (no console address)");
    console = own.get();
  }
  std::function<void()> stop;
  // This callback holds the lasting reference to a console opened here, so the console lives until
  // SetupAgent::Close has run it. A shared console gets no callback and therefore stays open.
  if (own) stop = [own] { own->Close(); };
  auto sa = std::make_shared<SetupAgent>(console->URL(), std::move(stop));
  // A request still running when this mode ends must not reach a SetupAgent that is gone.
  std::weak_ptr<SetupAgent> weak = sa;
  localapi::Ports ports = setupConsoleDeps(cfg, problem);
  ports.diagnose = diagnosticsFunc(nullptr, cfg);
  // The mode loop opens normal mode once this mode ends, whether or not the mode is still there.
  auto port = std::make_shared<ConnectBackend>(cfg, [weak] {
    if (auto s = weak.lock()) s->markConfigured();
    return true;
  });
  ports.setuper = port;
  ports.discoverer = port;
  console->Serve(std::move(ports));
  return sa;
}

Result<ResolvedCode> resolveCode(const Context& ctx, const std::string& text) {
  auto code = enrolcode::Parse(text);
  if (!code) return code.error();
  // Sized before the first thread starts and not resized afterwards: each probe keeps a reference
  // to its own element and writes nothing else, so no lock is needed.
  std::vector<answer> answers(code->Hosts.size());
  {
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < code->Hosts.size(); ++i) {
      answers[i].base = "https://" + bracketed(code->Hosts[i]) + ":" + std::to_string(code->Port);
      // i is captured by value because the loop moves on while the thread runs. The references
      // stay valid because the threads are joined at the end of the enclosing block.
      probes.emplace_back([&, i] {
        answer& a = answers[i];
        auto pem = control::FetchCA(ctx.WithTimeout(kProbeLimit), a.base);
        if (!pem) {
          a.err = pem.error();
          return;
        }
        auto fp = ca::Fingerprint(*pem);
        // The comparison runs for the length of code->CA, so a code that carries only the front of
        // the digest still matches. found comes first, since without a certificate there is no
        // digest to compare.
        a.match = fp.found && std::equal(code->CA.begin(), code->CA.end(), fp.digest.begin());
        // Only the certificate the code vouches for is kept: anything sent after it is the
        // answering device's word alone, and would be trusted for everything from now on.
        if (a.match) a.pem = std::move(fp.certPEM);
      });
    }
  }  // every probe has ended here, so the choice does not depend on which answered first
  std::vector<std::string> strangers;
  // With one host dead, a second a stranger and a third matching, the third is returned and the
  // stranger goes unmentioned.
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].err && answers[i].match) return ResolvedCode{answers[i].base, answers[i].pem, code->Token};
    if (!answers[i].err) strangers.push_back(code->Hosts[i]);
  }
  // A stranger takes precedence over silence: with one host dead and another answering with a
  // foreign CA, the message names only the one that answered.
  if (!strangers.empty()) {
    return Errorf(
        "something answered at {}, but it is not the server this code was made for, so nothing was sent to it. If "
        "the server was reinstalled, create a new code on it. Otherwise another device is using that address",
        joined(strangers, ", "));
  }
  return Errorf(
      "the server could not be reached at {}. Check that it is switched on and on the same network as this computer",
      joined(code->Hosts, " or "));
}

Result<> applyCode(const Context& ctx, localapi::SetupRequest& req, const Config& cfg) {
  auto r = resolveCode(ctx, req.Code);
  if (!r) return r.error();
  auto base = PathFromUtf8(cfg.RepoBaseDir);
  if (auto d = MakeOwnerOnlyDirs(base); !d) return d.error();
  auto caPath = base / std::string(kServerCAFile);
  // The CA goes to disk because everything after this refers to it by path, including
  // SetupConnection, which reads it back. The file stays there if a later step fails.
  if (auto w = WriteFile(caPath, r->caPEM, FileMode::kReadable); !w) {
    return std::move(w.error()).wrap("save the server's certificate");
  }
  req.ControlURL = r->controlURL;
  req.CAPath = PathToUtf8(caPath);
  // Address and CA path from the code replace whatever the request held, but token and client name
  // only fill gaps. A name made of blanks counts as missing.
  if (req.EnrollToken.empty()) req.EnrollToken = r->token;
  if (TrimSpace(req.ClientID).empty()) req.ClientID = defaultClientID();
  return Ok();
}

Result<std::string> storageURLFor(const std::string& controlURL, int port) {
  auto u = tlsbridge::ParseUrl(controlURL);
  if (!u || u->Hostname().empty() || port <= 0) {
    return Errorf("the server did not say where its storage is; update the server to the current version");
  }
  return "https://" + bracketed(u->Hostname()) + ":" + std::to_string(port);
}

std::string defaultClientID() {
  std::string name = ToLower(TrimSpace(diag::Hostname()));
  // The fallback keeps the name from being empty, which SetupConnection would refuse as a missing
  // clientId.
  return name.empty() ? "this-computer" : name;
}

// Returns the address unchanged whenever the name cannot be used, so a bad name does not fail the
// set-up. An empty address comes back empty, which tells SetupConnection that no storage address
// was given.
std::string preferNamedHost(const Context& ctx, const std::string& address, const std::string& nameIn,
                            const std::string& caPEM) {
  if (address.empty() || nameIn.empty() || caPEM.empty()) return address;
  auto u = tlsbridge::ParseUrl(address);
  if (!u || u->host.empty()) return address;
  std::string name = nameIn;
  // "host:port" and "[v6]:port" give their host.
  if (auto n = tlsbridge::ParseUrl("https://" + nameIn); n && !n->PortText().empty()) name = n->Hostname();
  if (name.empty()) return address;
  if (u->Hostname() == name) return address;
  if (u->PortText().empty()) return address;
  std::string candidate = bracketed(name) + ":" + u->PortText();
  // The name has to pass a handshake against this set-up's CA before the enrolment token is sent
  // to it.
  if (auto h = control::Handshake(ctx, candidate, name, caPEM, kHandshakeLimit); !h) {
    LogWarnf("Fernhollow: server name {:?} unusable ({}); enrolling against {} instead", name, h.error().message(),
             u->host);
    return address;
  }
  LogInfof(
      "Fernhollow: enrolling against the server's name {} rather than {}, so a change of address does not require "
      "re-enrolment",
      candidate, u->host);
  tlsbridge::Url out = *u;
  out.host = candidate;
  return out.String();
}

// A missing or unreadable file counts as not enrolled, which leads to a fresh enrolment and not to
// an error.
bool enrolledWith(const std::string& caPEM, const std::string& clientID, const Config& cfg) {
  auto paths = controlCertPaths(cfg);
  std::error_code ec;
  if (!std::filesystem::exists(paths.key, ec)) return false;
  auto cert = ReadFile(paths.cert);
  if (!cert) return false;
  return control::IssuedFor(*cert, caPEM, clientID);
}

Error explainEnrolError(Error e) {
  // The case is recognised by its text, so this phrase must stay equal to the one in the server's
  // answer. Other errors pass through unchanged.
  if (e.message().find("invalid or already-used enrollment token") == std::string::npos) return e;
  return Error(
      "that enrolment token is not valid, or has already been used. Each token connects one machine, once. Ask the "
      "server's administrator for a new one: in the server's admin console, Settings, then \"Add a machine\"");
}

Result<> storeClientCert(const Config& cfg, const std::string& certPEM, const std::string& keyPEM) {
  auto paths = controlCertPaths(cfg);
  if (auto d = MakeOwnerOnlyDirs(paths.folder); !d) return d.error();
  // The key goes first: if the second write fails on a first enrolment, a lone key is left, which
  // enrolledWith and openControl both treat as not enrolled.
  if (auto w = WriteFileAtomic(paths.key, keyPEM, FileMode::kOwnerOnly); !w) return w.error();
  return WriteFileAtomic(paths.cert, certPEM, FileMode::kReadable);
}

Result<bool> SetupConnection(const Context& ctx, localapi::SetupRequest req, const Config& cfg) {
  std::unique_lock lock(setupMu, std::try_to_lock);
  if (!lock.owns_lock()) return Error(kSetupBusy);
  const bool withCode = !TrimSpace(req.Code).empty();
  if (withCode) {
    if (auto r = applyCode(ctx, req, cfg); !r) return r.error();
  }
  // applyCode fills all three fields, so this refuses only requests that came without a code.
  if (req.ControlURL.empty() || req.CAPath.empty() || req.ClientID.empty()) {
    return Errorf("controlURL, caPath, and clientId are required");
  }
  auto caPEM = ReadFile(PathFromUtf8(req.CAPath));
  if (!caPEM) return std::move(caPEM.error()).wrap(fmt::format("read CA {}", req.CAPath));
  if (!req.ServerHostname.empty()) {
    req.ControlURL = preferNamedHost(ctx, req.ControlURL, req.ServerHostname, *caPEM);
    req.StorageURL = preferNamedHost(ctx, req.StorageURL, req.ServerHostname, *caPEM);
  }

  std::string passphrase = std::move(req.Passphrase);
  keystore::dpapi::Wipe(req.Passphrase);
  // Empty means unknown: the certificate was kept, but no saved connection tells who holds the
  // keys. Unknown leaves the sealed passphrase alone, like true, yet is reported as false at the
  // end.
  std::optional<bool> managed;
  int storagePort = 0;
  if (enrolledWith(*caPEM, req.ClientID, cfg)) {
    LogInfof("Fernhollow: already enrolled with this server as {}; keeping the existing certificate", req.ClientID);
    auto saved = loadConnection(cfg);
    std::optional<connectionConfig> conn = saved ? *saved : std::nullopt;
    if (conn) managed = conn->ManagedKeys;
    // Without an enrolment storagePort stays 0 and no address could be derived below, so the saved
    // one is carried over.
    if (withCode && req.StorageURL.empty() && conn && conn->Server) req.StorageURL = conn->Server->URL;
    // The sealed passphrase stays unless the saved connection says this machine holds its own.
    if (!(managed && !*managed)) passphrase.clear();
  } else {
    auto e = control::EnrollFull(ctx, req.ControlURL, *caPEM, req.EnrollToken, req.ClientID);
    if (!e) {
      // The client's own messages already name the enrolment; others get the prefix here.
      Error why = explainEnrolError(e.error());
      return why.message().starts_with("enroll: ") ? why : std::move(why).wrap("enroll");
    }
    if (auto s = storeClientCert(cfg, e->ClientCertPEM, e->ClientKeyPEM); !s) {
      return std::move(s.error()).wrap("store client certificate");
    }
    keystore::dpapi::Wipe(e->ClientKeyPEM);
    managed = e->ManagedKeys;
    storagePort = e->StoragePort;
    if (!e->RepoPassphrase.empty()) passphrase = e->RepoPassphrase;  // the server's passphrase wins
    keystore::dpapi::Wipe(e->RepoPassphrase);
  }
  // The certificate is already stored by now, so a failure here leaves the machine enrolled but
  // writes no connection.
  if (withCode && req.StorageURL.empty()) {
    auto s = storageURLFor(req.ControlURL, storagePort);
    if (!s) return s.error();
    req.StorageURL = *s;
  }
  // An empty passphrase seals nothing and leaves an existing seal as it is.
  if (!passphrase.empty()) {
    keystore::dpapi::Store keys;
    auto sealed = sealPassphrase(ctx, passphrase, cfg, keys);
    keystore::dpapi::Wipe(passphrase);
    if (!sealed) return std::move(sealed.error()).wrap("seal passphrase");
  }
  connectionConfig conn;
  conn.Control = ControlRef{req.ControlURL, req.CAPath, "", req.ClientID};
  conn.ManagedKeys = managed;
  if (!req.StorageURL.empty()) {
    conn.Server = ServerRef{req.StorageURL, req.CAPath, req.WebdavUser, req.WebdavPassword};
  }
  if (auto w = saveConnection(conn, cfg); !w) return w.error();
  if (auto m = markReconnectPending(cfg); !m) return std::move(m.error()).wrap("record the new connection");
  return managed.value_or(false);
}

// cfg.Control must hold a value, as it is dereferenced at once.
Result<control::Client> openControl(const Context& ctx, const Config& cfg) {
  const ControlRef& c = *cfg.Control;
  auto caPEM = ReadFile(PathFromUtf8(c.CACertFile));
  if (!caPEM) return std::move(caPEM.error()).wrap(fmt::format("read control CA {}", c.CACertFile));
  auto paths = controlCertPaths(cfg);
  std::error_code ec;
  std::string cert, key;
  if (std::filesystem::exists(paths.cert, ec) && std::filesystem::exists(paths.key, ec)) {
    // Once both files exist, a failed read is an error and does not lead to another enrolment,
    // which would spend a token.
    auto cr = ReadFile(paths.cert);
    if (!cr) return cr.error();
    auto kr = ReadFile(paths.key);
    if (!kr) return kr.error();
    cert = std::move(*cr);
    key = std::move(*kr);
  } else {
    if (c.EnrollToken.empty()) return Errorf("not enrolled and no enrollToken provided");
    auto e = control::EnrollFull(ctx, c.URL, *caPEM, c.EnrollToken, c.ClientID);
    if (!e) return e.error();
    if (auto s = storeClientCert(cfg, e->ClientCertPEM, e->ClientKeyPEM); !s) return s.error();
    cert = std::move(e->ClientCertPEM);
    key = std::move(e->ClientKeyPEM);
  }
  auto client = control::NewClient(c.URL, *caPEM, cert, key);
  keystore::dpapi::Wipe(key);
  return client;
}

Result<localapi::SetupResult> ConnectBackend::Setup(const Context& ctx, const localapi::SetupRequest& req) {
  auto managed = SetupConnection(ctx, req, cfg_);
  if (!managed) return managed.error();
  // Runs only after a successful set-up. Without a callback the answer is that a restart is
  // needed.
  bool picksItUp = completed_ && completed_();
  return localapi::SetupResult{!picksItUp, *managed};
}

Result<std::vector<localapi::DiscoveredServer>> ConnectBackend::Discover(const Context& ctx) {
  discovery::mdns::Discovery at;
  // A configured address that cannot be used is reported; the search does not quietly return to
  // the default one.
  if (cfg_.Console && !cfg_.Console->DiscoveryAddr.empty()) {
    auto configured = discovery::mdns::Discovery::At(cfg_.Console->DiscoveryAddr);
    if (!configured) return configured.error();
    at = *configured;
  }
  auto found = at.Find(ctx, kDiscoverWindow);
  if (!found) return found.error();
  std::vector<localapi::DiscoveredServer> out;
  for (auto& s : *found) out.push_back({std::move(s.Name), std::move(s.Address), std::move(s.Hostname)});
  return out;
}

localapi::Ports withConnectPorts(localapi::Ports p, const std::shared_ptr<Agent>& agent) {
  // The ports may outlive the agent, so they hold it weakly. A set-up that completes after the
  // agent has gone asks for a restart.
  std::weak_ptr<Agent> weak = agent;
  auto port = std::make_shared<ConnectBackend>(agent->config(), [weak] {
    auto a = weak.lock();
    auto ch = a ? a->reopenChannel() : nullptr;
    // Without a reopen channel nobody will open the new connection: the person must restart.
    if (!ch) return false;
    // The send never waits; a second request while one is pending is dropped.
    (void)ch->TrySend(std::monostate{});
    return true;
  });
  p.setuper = port;
  p.discoverer = port;
  return p;
}

}  // namespace fh::agent
