// The console under test: a Server with recording ports, driven through its handler.
#pragma once

#include <gtest/gtest.h>

#include "base/text.h"
#include "localapi/fake.h"
#include "localapi/security.h"
#include "localapi/server.h"
#include "testing/fake_clock.h"

namespace fh::localapi {

// What a request got back, copied out of the Response. Header ignores case in names and returns
// the first match, or an empty string when there is none, so a test cannot tell a missing header
// from an empty one.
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

  // The members are initialised before this body runs, so the fakes and the clock are ready, while
  // server_ is still null.
  ConsoleTest() { Rebuild(); }

  // Builds the Server from `ports` (kept in the fixture), reusing the selection.
  void Rebuild() {
    Ports p;
    p.token = kToken;
    if (withSaver_) p.saver = saver_;
    if (withOperator_) p.oper = oper_;
    if (withSetup_) {
      p.setuper = setuper_;
      p.discoverer = discoverer_;
    }
    p.diagnose = diagnose_;
    p.problem = problem_;
    p.update = update_;
    p.connection = connection_;
    p.clock = &clock_;
    p.hostname = [] { return std::string("test-host"); };
    // Null on the first build, when New makes a fresh selection; later builds carry the old one
    // over. p takes its share before server_ is replaced, so the selection survives the swap.
    if (server_) p.sel = server_->Selection();
    server_ = Server::New(std::move(p));
  }

  // Calls the handler directly, with no socket. Passing withToken as false leaves the token header
  // out, for requests the guard should judge without it.
  Reply Do(std::string method, std::string target, std::string body = "", Headers extra = {}, bool withToken = true) {
    Request req;
    req.method = std::move(method);
    auto split = SplitTarget(target);
    EXPECT_TRUE(split) << target;
    req.path = split->first;
    req.rawQuery = split->second;
    req.headers = {{"Host", "127.0.0.1:8080"}};
    if (withToken) req.headers.emplace_back(std::string(kTokenHeader), kToken);
    // Added after the standard headers without replacing them: an extra Host makes a second one.
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.body = std::move(body);
    Response resp;
    (*server_->Handler())(Context::Background(), req, resp);
    return Reply{resp.status, resp.body, resp.headers};
  }

  // The text must be the entire body apart from the newline that ends it, so pass the full message
  // and not a fragment.
  void ExpectError(const Reply& r, int status, std::string_view text) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, std::string(text) + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }

  // In UTC and fixed, so that results do not depend on when or where the tests run.
  testing::FakeClock clock_{Time::FromCivil(Civil{2024, 5, 1, 12, 0, 0}, Zone::Utc())};
  std::shared_ptr<fake::Saver> saver_ = std::make_shared<fake::Saver>();
  std::shared_ptr<fake::Operator> oper_ = std::make_shared<fake::Operator>();
  std::shared_ptr<fake::Setuper> setuper_ = std::make_shared<fake::Setuper>();
  std::shared_ptr<fake::Discoverer> discoverer_ = std::make_shared<fake::Discoverer>();
  bool withSaver_ = true, withOperator_ = true, withSetup_ = true;
  DiagnoseFunc diagnose_;
  ProblemFunc problem_;
  UpdateFunc update_;
  std::optional<ConnectionInfo> connection_;
  std::shared_ptr<Server> server_;
};

}  // namespace fh::localapi
