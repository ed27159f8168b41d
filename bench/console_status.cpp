// GET /api/status from 64 keep-alive clients for 10 seconds against the console over loopback:
// requests per second and the 50th and 99th percentile latencies. Goal: p99 <= 10 ms.
//   console_status [seconds] [clients]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "localapi/fake.h"
#include "localapi/listener.h"
#include "localapi/server.h"
#include "testing/http_client.h"

using namespace fh;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int clients = argc > 2 ? std::atoi(argv[2]) : 64;

  // Ten saved backups, two of them running, as a busy machine shows them.
  auto oper = std::make_shared<localapi::fake::Operator>();
  for (int i = 0; i < 10; ++i) {
    localapi::SourceStatus s;
    s.ID = "console:" + std::to_string(1000000000000000 + i);
    s.Name = "Folder " + std::to_string(i);
    s.Root = "C:\\Users\\Ann\\Folder " + std::to_string(i);
    s.Cron = "0 2 * * *";
    s.Retention = {24, 45, 8, 12};
    s.Excludes = {"/AppData", "*.tmp"};
    s.HasRun = true;
    s.State = i < 2 ? "RUNNING" : "SUCCEEDED";
    s.StartedAt = Time::FromUnix(1'714'564'800 + i);
    s.FinishedAt = Time::FromUnix(1'714'565'800 + i);
    if (i < 2) s.Progress = localapi::RunProgress{"RUNNING", 42.5, 1 << 20, 1 << 22, 1 << 19, 30, s.StartedAt};
    oper->statuses.push_back(s);
  }
  localapi::Ports ports;
  ports.oper = oper;
  auto server = localapi::Server::New(std::move(ports));
  auto ln = localapi::Listener::Listen("127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "listen: %s\n", ln.error().message().c_str());
    return 1;
  }
  (*ln)->SetHandler(server->Handler());
  int port = (*ln)->Port();

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      testing::HttpConn conn(port);
      testing::Request req{"GET", "/api/status", {{"X-Fernhollow-Token", server->Token()}}, ""};
      auto& mine = lat[static_cast<size_t>(c)];
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = conn.Send(req);
        auto t1 = std::chrono::steady_clock::now();
        if (r.status != 200) {
          std::fprintf(stderr, "status %d\n", r.status);
          std::exit(1);
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  (*ln)->Close();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
  };
  std::printf(
      "GET /api/status, %d keep-alive clients, %d s: %zu requests, %.0f req/s, p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms (goal p99 <= 10 ms: %s)\n",
      clients, seconds, all.size(), static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
      all.empty() ? 0 : all.back(), pct(0.99) <= 10 ? "met" : "MISSED");
  return 0;
}
