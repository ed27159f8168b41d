/*
 * A small blocking HTTP/1.1 client for a server on the loopback address. Send writes one request
 * and ReadResponse takes one answer off the stream, keeping surplus bytes in a buffer so that one
 * connection can carry several exchanges. WriteRaw sends bytes as given, for requests that Send
 * would not form.
 */
#include "localapi/testdata/client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"

namespace fh::localapi::testdata {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct Conn::State {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::string buf;  // bytes read but not yet used
};

Conn::Conn(int port) : s_(std::make_unique<State>()), port_(port) {
  s_->sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
  s_->sock.set_option(tcp::no_delay(true));
}

// Defined here, where State is a complete type, because the unique_ptr needs that to delete it.
Conn::~Conn() = default;

Response Conn::Send(const Request& r) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : r.headers) {
    out += k + ": " + v + "\r\n";
    hasHost = hasHost || EqualFold(k, "host");
  }
  if (!hasHost) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // These methods announce a length even for an empty body, so the server sees "Content-Length: 0"
  // and not a missing header.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n" + r.body;
  WriteRaw(out);
  // An answer to HEAD may state a length with no body behind it; without this flag the read would
  // wait for bytes that do not come.
  return ReadResponse(r.method == "HEAD");
}

void Conn::WriteRaw(std::string_view bytes) {
  asio::write(s_->sock, asio::buffer(bytes.data(), bytes.size()));
}

Response Conn::ReadResponse(bool head, bool interim) {
  auto fill = [&] {
    char chunk[16384];
    size_t n = s_->sock.read_some(asio::buffer(chunk));  // throws at the end of the stream
    s_->buf.append(chunk, n);
  };
  // One read may end inside the headers or run past them, so the search starts again over the
  // whole buffer after each fill.
  size_t end;
  while ((end = s_->buf.find("\r\n\r\n")) == std::string::npos) fill();
  std::string head_ = s_->buf.substr(0, end);
  s_->buf.erase(0, end + 4);
  Response out;
  auto lines = Split(head_, "\r\n");
  auto status = Split(lines[0], " ");
  if (status.size() < 2) throw std::runtime_error("bad status line");
  out.status = std::stoi(std::string(status[1]));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(lines[i].substr(0, colon)),
                             std::string(TrimSpace(lines[i].substr(colon + 1))));
  }
  // A 100 answer has no body and comes before the real one, so it is skipped unless the caller
  // asked to see it.
  if (out.status == 100) return interim ? out : ReadResponse(head);
  if (head) return out;
  // A missing length counts as zero. With a length of 5 and 8 bytes buffered, 5 become the body
  // and 3 stay for the next answer.
  size_t length = std::stoul(out.Header("Content-Length").empty() ? "0" : out.Header("Content-Length"));
  while (s_->buf.size() < length) fill();
  out.body = s_->buf.substr(0, length);
  s_->buf.erase(0, length);
  return out;
}

// Blocks until a byte arrives or the read fails. It reads the socket and not the buffer, and takes
// that byte off the stream.
bool Conn::PeerClosed() {
  char c;
  boost::system::error_code ec;
  s_->sock.read_some(asio::buffer(&c, 1), ec);
  return ec.failed();
}

// The temporary connection closes once the answer has been read.
Response Send(int port, const Request& r) {
  return Conn(port).Send(r);
}

}  // namespace fh::localapi::testdata
