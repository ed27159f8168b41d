// The console under test: a Server with recording ports, driven through its handler.
#pragma once

#include <gtest/gtest.h>

#include "base/text.h"
#include "localapi/fake.h"
#include "localapi/security.h"
#include "localapi/server.h"
#include "testing/fake_clock.h"

namespace fh::localapi {

struct Reply {
  int status = 0;
  std::string body;
  Headers headers;
  json::Value JSON() const { return json::Value::parse(body); }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

// A console with every port, the fake clock at a fixed time and a short token.
class ConsoleTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  ConsoleTest() { Rebuild(); }

  // Builds the Server from `ports` (kept in the fixture), reusing the selection.
  void Rebuild() {
    Ports p;
    p.token = kToken;
    if (withSaver) p.saver = saver;
    if (withOperator) p.oper = oper;
    if (withSetup) {
      p.setuper = setuper;
      p.discoverer = discoverer;
    }
    p.diagnose = diagnose;
    p.problem = problem;
    p.update = update;
    p.connection = connection;
    p.clock = &clock;
    p.hostname = [] { return std::string("test-host"); };
    if (server) p.sel = server->Selection();
    server = Server::New(std::move(p));
  }

  Reply Do(std::string method, std::string target, std::string body = "", Headers extra = {}, bool withToken = true) {
    Request req;
    req.method = std::move(method);
    auto split = SplitTarget(target);
    EXPECT_TRUE(split) << target;
    req.path = split->first;
    req.rawQuery = split->second;
    req.headers = {{"Host", "127.0.0.1:8080"}};
    if (withToken) req.headers.emplace_back(std::string(kTokenHeader), kToken);
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.body = std::move(body);
    Response resp;
    (*server->Handler())(Context::Background(), req, resp);
    return Reply{resp.status, resp.body, resp.headers};
  }

  void ExpectError(const Reply& r, int status, std::string_view text) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, std::string(text) + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }

  testing::FakeClock clock{Time::FromCivil(Civil{2024, 5, 1, 12, 0, 0}, Zone::Utc())};
  std::shared_ptr<fake::Saver> saver = std::make_shared<fake::Saver>();
  std::shared_ptr<fake::Operator> oper = std::make_shared<fake::Operator>();
  std::shared_ptr<fake::Setuper> setuper = std::make_shared<fake::Setuper>();
  std::shared_ptr<fake::Discoverer> discoverer = std::make_shared<fake::Discoverer>();
  bool withSaver = true, withOperator = true, withSetup = true;
  DiagnoseFunc diagnose;
  ProblemFunc problem;
  UpdateFunc update;
  std::optional<ConnectionInfo> connection;
  std::shared_ptr<Server> server;
};

}  // namespace fh::localapi
