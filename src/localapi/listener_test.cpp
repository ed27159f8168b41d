// The console over real loopback connections: the listener and the shared console.
#include "localapi/listener.h"

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/files.h"
#include "consoleendpoint/consoleendpoint.h"
#include "localapi/console.h"
#include "localapi/test_fixture.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh::localapi {
namespace {

namespace client = testing;

// A handler that answers with what it was given.
std::shared_ptr<const Handler> echo(std::atomic<int>* calls = nullptr) {
  // The counter is captured as a pointer, so it has to stay alive for as long as a request can
  // still run; null means that nobody counts. It goes up before anything else happens, so a count
  // of 0 proves that the handler was not entered at all.
  return std::make_shared<const Handler>([calls](const Context&, const Request& req, Response& resp) {
    if (calls) ++*calls;
    // HEAD is turned away before any JSON is built, which gives the keep-alive test a reply whose
    // status says 405 and whose body must be empty.
    if (req.method == "HEAD") return WriteError(resp, 405, "method not allowed");
    json::Value v = json::Value::object();
    v["method"] = req.method;
    v["path"] = req.path;
    v["query"] = req.rawQuery;
    v["body"] = req.body;
    v["host"] = req.Header("Host").value_or("");
    WriteJSON(resp, 200, v);
  });
}

class ListenerTest : public ::testing::Test {
 protected:
  // Port 0 takes a free port, so tests running side by side do not collide. The ASSERT returns
  // from SetUp on failure, before the failed result would be dereferenced.
  void SetUp() override {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    ln_ = std::move(*l);
  }
  std::unique_ptr<Listener> ln_;
};

TEST_F(ListenerTest, AnswersConsoleStartingUntilAHandlerIsSet) {
  auto r = client::Send(ln_->Port(), {"GET", "/api/about", {}, ""});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "console starting\n");
  // The same listener is used, with no restart: the next request, on a new connection, must
  // already see the handler.
  ln_->SetHandler(echo());
  EXPECT_EQ(client::Send(ln_->Port(), {"GET", "/", {}, ""}).status, 200);
}

TEST_F(ListenerTest, PassesRequestsOverOneKeptAliveConnection) {
  ln_->SetHandler(echo());
  client::HttpConn c(ln_->Port());
  // Path and query are treated differently. The path arrives decoded, "/api/x%20y" as "/api/x y",
  // while the query keeps its escapes and arrives as "q=1%202".
  auto a = c.Send({"POST", "/api/x%20y?q=1%202", {}, R"({"a":1})"});
  ASSERT_EQ(a.status, 200);
  auto v = json::Value::parse(a.body);
  EXPECT_EQ(v["method"], "POST");
  EXPECT_EQ(v["path"], "/api/x y");
  EXPECT_EQ(v["query"], "q=1%202");
  EXPECT_EQ(v["body"], R"({"a":1})");
  auto b = c.Send({"GET", "/second", {}, ""});
  EXPECT_EQ(json::Value::parse(b.body)["path"], "/second");
  // A reply to HEAD carries no body bytes. If some were sent, they would stay in the stream and be
  // read as the start of the reply to "/third", which is why another request follows on this
  // connection.
  auto head = c.Send({"HEAD", "/api/about", {}, ""});
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Send({"GET", "/third", {}, ""}).status, 200) << "the connection survives a HEAD";
  // "%zz" is not a hexadecimal escape, so the path cannot be decoded. It comes last because a
  // connection is expected to close after a request that cannot be parsed.
  EXPECT_EQ(c.Send({"GET", "/bad%zzpath", {}, ""}).status, 400);
}

TEST_F(ListenerTest, AsksForTheBodyWhenTheClientWaitsToSendIt) {
  ln_->SetHandler(echo());
  client::HttpConn c(ln_->Port());
  // The head goes out alone, with its five body bytes held back. A listener that waited for them
  // without first answering 100 would leave both sides waiting.
  c.WriteRaw("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(false, true).status, 100);
  c.WriteRaw("hello");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::Value::parse(r.body)["body"], "hello");
}

TEST_F(ListenerTest, RefusesOversizedBodiesWithoutReadingThem) {
  std::atomic<int> calls{0};
  ln_->SetHandler(echo(&calls));
  // One byte over the limit is the smallest body that must be refused; the request at the end of
  // the test sends exactly the limit and must pass.
  auto declared = client::Send(ln_->Port(), {"POST", "/api/sources", {}, std::string(kMaxBodyBytes + 1, 'x')});
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "request body too large\n");

  client::HttpConn c(ln_->Port());
  // A chunked body announces no total, so the listener can find out that it is too large only by
  // counting the chunks as they arrive.
  c.WriteRaw("POST /api/sources HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 * 1024, 'y');
  // The "<=" makes the total exceed the limit even when the limit is a multiple of the chunk size.
  // With a limit of 128 KiB, chunks would go out at sent = 0, 64 KiB and 128 KiB, 192 KiB in all.
  for (size_t sent = 0; sent <= kMaxBodyBytes; sent += chunk.size()) {
    // Chunk sizes are written in hexadecimal: 65536 bytes are announced as "10000".
    c.WriteRaw(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n");
  }
  c.WriteRaw("0\r\n\r\n");
  auto chunked = c.ReadResponse();
  EXPECT_EQ(chunked.status, 413);
  EXPECT_TRUE(c.PeerClosed());
  // This is checked before the request that fits, since that one does reach the handler and raises
  // the count to 1.
  EXPECT_EQ(calls, 0);

  auto fits = client::Send(ln_->Port(), {"POST", "/api/sources", {}, std::string(kMaxBodyBytes, 'x')});
  EXPECT_EQ(fits.status, 200);
}

TEST_F(ListenerTest, CloseLetsARunningRequestFinish) {
  // Promises, not std::latch: MinGW's libstdc++ 12 waits on a latch without a futex and can miss
  // the count-down, leaving the waiter asleep for good.
  std::promise<void> enter;
  auto entered = enter.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  // A promise can be fulfilled only once, so this handler serves a single request; a second one
  // would throw at set_value.
  ln_->SetHandler(std::make_shared<const Handler>([&](const Context&, const Request&, Response& resp) {
    enter.set_value();
    released.wait();
    WriteJSON(resp, 200, json::Value{{"done", true}});
  }));
  // This connection never sends a byte. It is opened before Close so that there is something idle
  // to close beside the running request.
  client::HttpConn idle(ln_->Port());
  auto inFlight = std::async(std::launch::async, [&] { return client::Send(ln_->Port(), {"GET", "/slow", {}, ""}); });
  // Close must not start before the handler is running, or the request might be cut as one that
  // had not begun.
  entered.wait();
  // Close waits for the running request, which in turn waits for `release`. Called on this thread,
  // it would hold up the release until its grace had run out, so it gets a thread of its own.
  auto closing = std::async(std::launch::async, [&] { ln_->Close(); });
  release.set_value();
  closing.get();
  EXPECT_EQ(inFlight.get().body, "{\"done\":true}\n");
  EXPECT_TRUE(idle.PeerClosed()) << "idle connections are closed at once";
  // Nothing listens on the port any more, so the client fails to get an answer at all instead of
  // receiving an error status.
  EXPECT_THROW(client::Send(ln_->Port(), {"GET", "/", {}, ""}), std::exception);
}

// Waits for `f` without blocking the test for good when it never completes; the listener's
// Close at the end of the test ends whatever still waits.
template <class T>
bool within(std::future<T>& f, std::chrono::seconds limit = 20s) {
  // Waiting does not consume the result, so the caller can still call get() after a true.
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(ListenerMalformed, AnswersBrokenRequestsBeforeClosing) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The head ends without its blank line, so that a case can append more fields before finishing
  // it.
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case kCases[] = {
      {"10 KiB header field", head + "X-Big: " + std::string(10 << 10, 'a') + "\r\n\r\n", 431},
      {"many small fields over the limit",
       head +
           [] {
             std::string f;
             // No field here is long; only their sum is over the limit. A field takes 28 to 30
             // bytes, for example "X-F100: " (8), the value (20) and the line end (2), and all 400
             // come to 11890 bytes against the 8192 allowed.
             for (int i = 0; i < 400; ++i) f += fmt::format("X-F{}: {}\r\n", i, std::string(20, 'b'));
             return f;
           }() +
           "\r\n",
       431},
      {"64 KiB URL", "GET /api/fs/list?path=" + std::string(64 << 10, 'c') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       414},
      {"Content-Length then Transfer-Encoding",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding then Content-Length",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"a non-chunked Transfer-Encoding with Content-Length",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two different lengths",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
  };
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  std::atomic<int> calls{0};
  (*l)->SetHandler(echo(&calls));
  // Each case needs a new connection because the listener closes it after the error. The listener
  // itself is shared, so a case that upset it would show in the ones after it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client::HttpConn conn((*l)->Port());
    conn.WriteRaw(c.raw);
    client::Response r;
    try {
      // ReadResponse throws when the connection ends without an answer. That is recorded as a
      // failure of this case alone, and the remaining cases still run.
      r = conn.ReadResponse();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_EQ(calls, 0) << "no broken request reaches the handler";
  // The count is read before this request, which would raise it. A good request at the end shows
  // that the broken ones left the listener working.
  EXPECT_EQ(client::Send((*l)->Port(), {"GET", "/after", {}, ""}).status, 200);
}

// Connections that hold the console without completing a request: they must not keep an honest
// client out, and none of them may upset the listener (the sanitizer build runs this).
TEST(ListenerConnections, HonestRequestGetsThroughWhileManyConnectionsAreHeld) {
  // The kinds differ in how they qualify for closing: silent and trickling connections have not
  // completed a request, while kept-alive ones have and are picked only as idle connections.
  enum class Hold { kSilent, kTrickle, kKeptAlive };
  struct Case {
    const char* name;
    Hold hold;
  };
  static constexpr Case kCases[] = {
      {"300 silent connections", Hold::kSilent},
      {"300 connections sending their head a byte at a time", Hold::kTrickle},
      {"300 kept-alive connections idle after a request", Hold::kKeptAlive},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Time-outs far beyond the test: what lets the honest client in is making room, not time.
    auto l = Listener::Listen("127.0.0.1:0", ListenerLimits{.requestTimeout = 120s, .idleTimeout = 120s});
    ASSERT_TRUE(l) << l.error().message();
    auto& ln = **l;
    ln.SetHandler(echo());
    std::vector<std::unique_ptr<client::HttpConn>> held;
    // 300 is more than the default cap of 256, so at least 44 of these must make way while the
    // rest are being opened, and the honest client then needs one place more.
    for (int i = 0; i < 300; ++i) {
      auto conn = std::make_unique<client::HttpConn>(ln.Port());
      // The text stops inside a header value. Each "x" sent later only lengthens that value, so
      // the head never ends; at one byte per 100 ms it also stays far below 8 KiB during the 20
      // seconds allowed.
      if (c.hold == Hold::kTrickle) conn->WriteRaw("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      if (c.hold == Hold::kKeptAlive) {
        // Reading the answer makes sure that the connection has completed a request before it
        // counts as held.
        ASSERT_EQ(conn->Send({"GET", "/first", {}, ""}).status, 200);
      }
      held.push_back(std::move(conn));
    }
    std::atomic<bool> stop{false};
    // For the other kinds the loop condition is false at once and the thread ends. `held` is not
    // changed after this point, so the thread can walk it without a lock.
    std::jthread trickle([&] {
      while (c.hold == Hold::kTrickle && !stop) {
        for (auto& h : held) {
          try {
            h->WriteRaw("x");
          } catch (const std::exception&) {
            // closed to make room
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    auto honest = std::async(std::launch::async, [&] {
      return client::Send(ln.Port(), {"GET", "/api/status", {}, ""});
    });
    ASSERT_TRUE(within(honest)) << "the honest request was not answered";
    auto r = honest.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::Value::parse(r.body)["path"], "/api/status");
    // The flag has to be set before the join, because the trickling loop ends only when it sees
    // it.
    stop = true;
    trickle.join();
    ln.Close();
  }
}

TEST(ListenerConnections, SlowAndIdleConnectionsAreCutAfterTheirTimeOut) {
  struct Case {
    const char* name;
    std::string sent;  // before waiting; "<request>" sends a whole request and reads its answer
  };
  // The first three cases fall under the request limit, counted from the opening when nothing is
  // sent, and the last under the idle limit. In the third, 3 of the 10 promised body bytes arrive
  // and the other 7 never do.
  const Case kCases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a head without its body", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after a request", "<request>"},
  };
  auto l = Listener::Listen("127.0.0.1:0", ListenerLimits{.requestTimeout = 300ms, .idleTimeout = 300ms});
  ASSERT_TRUE(l) << l.error().message();
  (*l)->SetHandler(echo());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client::HttpConn conn((*l)->Port());
    if (c.sent == "<request>") {
      ASSERT_EQ(conn.Send({"GET", "/first", {}, ""}).status, 200);
    } else if (!c.sent.empty()) {
      conn.WriteRaw(c.sent);
    }
    // PeerClosed blocks, so it runs on another thread, where `within` can put a bound on the wait.
    auto closed = std::async(std::launch::async, [&] { return conn.PeerClosed(); });
    ASSERT_TRUE(within(closed)) << "the connection was left open";
    EXPECT_TRUE(closed.get());
  }
}

// The two limits are apart: a request still arriving is cut by the request limit alone, and a
// kept-alive connection waiting for its next request by the idle limit alone. One limit is short
// and the other an hour; the connection under the long one must outlive the one cut by the short.
TEST(ListenerConnections, RequestAndIdleLimitsGovernTheirOwnConnections) {
  struct Case {
    const char* name;
    ListenerLimits limits;
    bool slowIsCut;  // else the idle connection is the one cut
  };
  const Case kCases[] = {
      {"short request limit", ListenerLimits{.requestTimeout = 300ms, .idleTimeout = 1h}, true},
      {"short idle limit", ListenerLimits{.requestTimeout = 1h, .idleTimeout = 300ms}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::Listen("127.0.0.1:0", c.limits);
    ASSERT_TRUE(l) << l.error().message();
    (*l)->SetHandler(echo());
    // Both start waiting at about the same moment: the idle one after its first answer, the slow
    // one with half a head.
    client::HttpConn idle((*l)->Port());
    ASSERT_EQ(idle.Send({"GET", "/first", {}, ""}).status, 200);
    client::HttpConn slow((*l)->Port());
    slow.WriteRaw("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    client::HttpConn& cut = c.slowIsCut ? slow : idle;
    auto closed = std::async(std::launch::async, [&] { return cut.PeerClosed(); });
    bool ended = within(closed);
    // The future from std::async waits for its task when it is destroyed. Without this Close, the
    // ASSERT below would leave the test and then hang there.
    if (!ended) (*l)->Close();  // the read would otherwise wait out the long limit
    ASSERT_TRUE(ended) << "the connection under the short limit was left open";
    EXPECT_TRUE(closed.get());

    // The other one is still open: it completes a request (a closed one throws).
    auto answered = [](const std::function<client::Response()>& exchange) {
      // An exception becomes 0, which is no HTTP status, so a closed connection fails the
      // comparison with its message instead of ending the test.
      try {
        return exchange().status;
      } catch (const std::exception&) {
        return 0;
      }
    };
    if (c.slowIsCut) {
      EXPECT_EQ(answered([&] { return idle.Send({"GET", "/second", {}, ""}); }), 200) << "the idle connection was cut";
    } else {
      EXPECT_EQ(answered([&] {
                  // This is the blank line that the half head lacked. It completes the request,
                  // which the handler then answers.
                  slow.WriteRaw("\r\n");
                  return slow.ReadResponse();
                }),
                200)
          << "the slow request was cut";
    }
  }
}

TEST(ListenerConnections, RefusesNewcomersOnlyWhenEveryConnectionIsBusy) {
  auto l = Listener::Listen("127.0.0.1:0", ListenerLimits{.maxConnections = 4});
  ASSERT_TRUE(l) << l.error().message();
  auto& ln = **l;
  std::promise<void> release;
  // A shared future lets all four handler threads wait for the same release.
  auto released = release.get_future().share();
  // Being connected is not enough, since a connection without a completed request may be closed to
  // make room. Four entries into the handler prove that all four places are held by running
  // requests.
  std::atomic<int> entered{0};
  ln.SetHandler(std::make_shared<const Handler>([&](const Context&, const Request&, Response& resp) {
    ++entered;
    released.wait();
    WriteJSON(resp, 200, json::Value{{"done", true}});
  }));
  std::vector<std::future<client::Response>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return client::Send(ln.Port(), {"GET", "/slow", {}, ""}); }));
  }
  while (entered < 4) std::this_thread::sleep_for(5ms);
  // Over the cap with nobody to close: the newcomers are turned away, again and again.
  for (int i = 0; i < 50; ++i) {
    client::HttpConn extra(ln.Port());
    auto closed = std::async(std::launch::async, [&] { return extra.PeerClosed(); });
    ASSERT_TRUE(within(closed));
    EXPECT_TRUE(closed.get());
  }
  // The release has to come before the get() calls, as the handlers wait for it. Four answers of
  // 200 show that no newcomer displaced a running request.
  release.set_value();
  for (auto& f : busy) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(client::Send(ln.Port(), {"GET", "/after", {}, ""}).status, 200);
}

TEST(ValidateConsoleAddr, OnlyLoopbackLiterals) {
  struct Case {
    const char* addr;
    const char* err;  // null: accepted
  };
  static constexpr Case kCases[] = {
      {"127.0.0.1:0", nullptr},
      {"127.0.0.2:0", nullptr},
      {"[::1]:8080", nullptr},
      {"[::ffff:127.0.0.1]:0", nullptr},
      {"localhost:0", "console addr host \"localhost\" must be a loopback address (127.0.0.1 / ::1)"},
      {":8080", "console addr host \"\" must be a loopback address (127.0.0.1 / ::1)"},
      {"0.0.0.0:80", "console addr host \"0.0.0.0\" must be a loopback address (127.0.0.1 / ::1)"},
      {"192.168.1.5:80", "console addr host \"192.168.1.5\" must be a loopback address (127.0.0.1 / ::1)"},
      {"127.0.0.1", "console addr \"127.0.0.1\": missing port in address"},
      {"127.1:0", "console addr host \"127.1\" must be a loopback address (127.0.0.1 / ::1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    auto r = validateConsoleAddr(c.addr);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(LogSafeURL, DropsTheToken) {
  // The whole query goes, not just the token's value. Text that is not a URL is replaced by a
  // fixed phrase and not echoed, as it might still contain the token.
  EXPECT_EQ(logSafeURL("http://127.0.0.1:5000/?token=abc"), "http://127.0.0.1:5000/");
  EXPECT_EQ(logSafeURL("not a url"), "(console address withheld)");
}

class SharedConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Console::Open("127.0.0.1:0", file_);
    ASSERT_TRUE(c) << c.error().message();
    console_ = std::move(*c);
  }
  // Every request carries the token, so a refusal in these tests has another cause. `host`
  // replaces the Host header for the check on foreign names; left empty, no such header is added
  // here.
  client::Response get(const std::string& target, const std::string& host = "") {
    Headers h{{"X-Fernhollow-Token", console_->Token()}};
    if (!host.empty()) h.emplace_back("Host", host);
    return client::Send(port(), {"GET", target, h, ""});
  }
  // The last colon is the one before the port, also for an IPv6 host: "[::1]:8080" gives 8080.
  int port() { return std::stoi(console_->Addr().substr(console_->Addr().rfind(':') + 1)); }

  // The order of these members matters. `file_` is built from `dir_`, and destruction runs in
  // reverse, so the console is gone before its directory is.
  testing::TempDir dir_;
  std::string file_ = PathToUtf8(dir_ / "Fernhollow" / "console.json");
  std::unique_ptr<Console> console_;
};

TEST_F(SharedConsole, KeepsAddressTokenAndSelectionAcrossForms) {
  // The endpoint file must be complete once Open has returned, before any form is served.
  auto info = consoleendpoint::Read(file_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->URL, console_->URL());
  EXPECT_EQ(info->URL, "http://" + console_->Addr() + "/?token=" + console_->Token());
  EXPECT_EQ(info->Addr, console_->Addr());
  EXPECT_EQ(info->PID, consoleendpoint::ProcessID());
  EXPECT_EQ(get("/api/about").status, 503);

  // Without an operator the status call answers 501, which tells this form apart from the 503
  // given before any Serve.
  auto setup = console_->Serve(Ports{});  // set-up form: no operator
  EXPECT_EQ(setup->Token(), console_->Token());
  EXPECT_EQ(get("/api/status").status, 501);
  // The raw string holds JSON, where "C:\\Data" stands for C:\Data. The reply is not looked at
  // here; the selection is checked after the next Serve, which shows that it outlives the form it
  // was made in.
  client::Send(port(), {"POST",
                        "/api/selection",
                        {{"X-Fernhollow-Token", console_->Token()}},
                        R"({"action":"select","path":"C:\\Data"})"});

  Ports full;
  full.oper = std::make_shared<fake::Operator>();
  auto server = console_->Serve(std::move(full));
  EXPECT_EQ(server->Token(), console_->Token());
  EXPECT_EQ(get("/api/status").status, 200);
  // The reply is JSON too, so the backslash is expected doubled in its text, and each of those is
  // doubled again in this C++ literal.
  EXPECT_NE(get("/api/selection").body.find("C:\\\\Data"), std::string::npos);
  // Token and port are both right here, so only the foreign host name can be the reason for the
  // 403.
  EXPECT_EQ(get("/api/about", "attacker.example:" + std::to_string(port())).status, 403) << "DNS rebinding";

  // Close also removes the endpoint file, so that no reader finds the address of a console that
  // has stopped.
  console_->Close();
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(file_)));
}

TEST(ConsoleOpen, RefusesNonLoopbackAddresses) {
  auto c = Console::Open("localhost:0", "");
  ASSERT_FALSE(c);
  // The message is the same as the one validateConsoleAddr gives for this address, so a change of
  // its wording has to be made in both tests.
  EXPECT_EQ(c.error().message(), "console addr host \"localhost\" must be a loopback address (127.0.0.1 / ::1)");
}

}  // namespace
}  // namespace fh::localapi
