#pragma once
// HTTP/1.1 server and client over our own blocking sockets (net/tcp.h). The
// messages are parsed by Boost.Beast inside http.cpp; nothing of it shows here.
//
// Server: exact-path routing is the handler's business (see Mux); one thread
// per connection; a deadline for each request's header, an idle limit between
// kept-alive requests, no limit on bodies or replies; Close ends the listener
// and every connection at once.
//
// Client: one request per connection, an overall deadline that also bounds
// reading the reply's body, custom headers, a request body streamed in chunks
// from a Reader while the reply is already being read, and a way to run the
// request over a connection the caller made.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/io.h"
#include "net/tcp.h"

namespace net {

// Header fields; names compare without regard to ASCII letter case.
class Header {
 public:
  // The first value, or "" when missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query strings (application/x-www-form-urlencoded).
std::string QueryEscape(std::string_view s);
std::string QueryUnescape(std::string_view s);
// Keys in order with all their values.
class Values {
 public:
  static Values Parse(std::string_view raw_query);
  std::string Get(std::string_view key) const;  // the first value
  void Set(const std::string& key, const std::string& value) { m_[key] = {value}; }
  void Add(const std::string& key, const std::string& value) { m_[key].push_back(value); }
  // key=value pairs joined by "&", keys sorted.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// ---- server ---------------------------------------------------------------

class Request {
 public:
  virtual ~Request() = default;
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // without the query, %-escapes decoded
  std::string RawQuery;  // after "?", undecoded
  Header Headers;
  std::string RemoteAddr;  // "ip:port", brackets around an IPv6 ip
  std::string RemoteIP;    // IPv4-mapped peers as plain IPv4

  // The first value of a query parameter ("" when missing).
  std::string Query(std::string_view key) const;
  // The request body as it arrives; 0 at its end. A body cut off by the
  // peer or by Server::Close gives an error.
  virtual base::Reader& Body() = 0;
};

class ResponseWriter : public base::Writer {
 public:
  // Headers to send; changes after the first body byte went out are lost.
  virtual Header& Headers() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Body bytes; the first call sends the header with 200 if none went yet.
  base::Status Write(std::string_view data) override = 0;
  // Breaks the connection off without a proper end of the reply, so that the
  // peer sees an incomplete transfer.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Routes exact paths; anything else gets 404 "404 page not found".
class Mux {
 public:
  void Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler> routes_;
};

// Writes a plain-text error reply: the text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

struct ServerOptions {
  std::chrono::milliseconds HeaderTimeout{15000};
  std::chrono::milliseconds IdleTimeout{60000};
  size_t MaxHeaderBytes = 1 << 20;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves ln on a thread of its own until Close.
  void Start(std::unique_ptr<Listener> ln);
  // Closes the listener and every connection at once (requests in flight
  // are cut off) and waits for their threads to end.
  void Close();
  // Connections open right now.
  size_t Connections();

 private:
  struct Live;
  void acceptLoop();
  void serveConn(std::shared_ptr<Live> live);

  Handler handler_;
  ServerOptions opts_;
  std::unique_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Live>> live_;
  uint64_t next_ = 0;
  size_t threads_ = 0;
  bool closed_ = false;
};

// ---- client ---------------------------------------------------------------

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // http://host:port/path?query
  Header Headers;
  // Sent with chunked transfer coding when set. The reply may arrive (and
  // Do return) before the body is finished; the body is then read on until
  // it ends or fails, or until a write to the peer fails. A body that fails
  // breaks the request off: the peer sees an incomplete body.
  base::Reader* Body = nullptr;
  // Called when the client stops needing Body (on every failure, and when
  // the response is destroyed) so that a Body blocked on its source (a pipe)
  // returns; may be empty for bodies that never block for long.
  std::function<void()> CloseBody;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int Status = 0;
  Header Headers;
  // The reply's body; 0 at its end. Bound by the request's deadline.
  virtual base::Reader& Body() = 0;
};

// Sends req over a new connection to the URL's host. timeout bounds
// everything up to the last byte of the reply's body; zero means no limit.
base::Result<std::unique_ptr<ClientResponse>> Do(ClientRequest& req, std::chrono::milliseconds timeout);
// The same over a connection the caller already opened (its peer is taken to
// be the URL's host). The connection is used for this one request only.
base::Result<std::unique_ptr<ClientResponse>> DoOn(std::unique_ptr<Conn> conn, ClientRequest& req,
                                                   std::chrono::milliseconds timeout);

// Reads a whole body into a string, at most max bytes (more is an error).
base::Result<std::string> ReadAll(base::Reader& r, int64_t max = -1);
// Copies until src ends; the number of bytes.
base::Result<int64_t> Copy(base::Writer& dst, base::Reader& src);

}  // namespace net
