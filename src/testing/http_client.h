// A plain HTTP/1.1 client for tests and benchmarks that talk to our servers (console, bridge).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fh::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // Host defaults to 127.0.0.1:port
  std::string body;
};

// One keep-alive connection to 127.0.0.1:port. Failures throw std::runtime_error.
class HttpConn {
 public:
  explicit HttpConn(int port);
  ~HttpConn();
  Response Send(const Request& r);
  // Writes raw bytes, for requests sent in pieces.
  void WriteRaw(std::string_view bytes);
  // The next response; interim 1xx answers (100 Continue) are skipped unless `interim` is set.
  Response ReadResponse(bool head = false, bool interim = false);
  // True when the peer has closed the connection (reads end of stream or an error).
  bool PeerClosed();

 private:
  struct State;
  std::unique_ptr<State> s_;
  int port_;
};

// Sends one request on a connection of its own.
Response Send(int port, const Request& r);

}  // namespace fh::testing
