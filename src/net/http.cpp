/*
 * Implements a small HTTP/1.1 server and client over Conn, with Boost.Beast used only for parsing.
 * Reads go through BeastStream, which adapts Conn to Beast's sync stream and keeps Conn's own
 * error. ParserBody turns Beast's buffer_body parser into a base::Reader, so handlers and callers
 * pull bodies on demand. The server runs one thread per accepted connection: serveConn parses each
 * request head, hands a ReplyWriter and a ServerRequest to the handler, then finishes the reply
 * and decides whether the connection carries another request. The client writes the request head
 * itself, streams any body in chunks from a separate thread, and returns once the response head is
 * parsed.
 */
#include "net/http.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <limits>

namespace net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Ignores case for ASCII letters only; bytes of 0x80 and above must match exactly. Example:
// "Content-Type" equals "content-type".
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Checks a comma-separated header value for one token, trimming spaces and tabs and ignoring ASCII
// case. Example: "gzip, 100-Continue" contains "100-continue".
bool containsToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  // The <= lets the last element, after the final comma, be checked; after it, i moves past the
  // end.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (asciiEqualFold(t, token)) return true;
    i = j + 1;
  }
  return false;
}

// Returns -1 for a non-hex character, which makes unescape keep the '%' as a literal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and keeps a '%' that is not followed by two hex digits. With plus_is_space
// (for queries) '+' becomes a space; paths keep it. Example: "a%2Fb+c" gives "a/b c" with the flag
// and "a/b+c" without it.
std::string unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0) {
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // Example: "%2F" gives 2*16+15 = 47, which is '/'.
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The sync stream Beast reads from: our Conn, with its error kept so that the
// message of a time-out or a shutdown survives Beast's error codes.
class BeastStream {
 public:
  explicit BeastStream(Conn& c) : c_(c) {}

  // Fills only the first non-empty buffer with one Conn::Read, since Beast accepts fewer bytes
  // than it asked for. A zero-byte read is reported as eof. A Conn failure becomes timed_out or
  // connection_aborted, while the original error is kept in err_.
  template <class MB>
  size_t read_some(const MB& buffers, beast::error_code& ec) {
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      auto r = c_.Read(static_cast<char*>(b.data()), b.size());
      if (!r) {
        err_ = r.error();
        ec = r.error().Is(ErrTimeout) ? boost::asio::error::timed_out : boost::asio::error::connection_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *r;
    }
    // When every buffer is empty, zero bytes come back with no error.
    ec = {};
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  // Beast's read algorithms need the writing half of the concept only to
  // compile; we never write through it.
  template <class CB>
  size_t write_some(const CB& buffers, beast::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    throw beast::system_error(boost::asio::error::operation_not_supported);
  }

  // The last Conn error; readError reads it, and it stays set once a read has failed.
  std::optional<base::Error> err_;

 private:
  Conn& c_;
};

// The message of a failed read: ours when the socket failed, Beast's else.
base::Error readError(const BeastStream& s, const beast::error_code& ec) {
  // Conn's own message wins, so a time-out keeps its own text instead of Beast's code.
  if (s.err_) return *s.err_;
  // Every way the peer can stop early gets the same message.
  if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof ||
      ec == bhttp::error::end_of_stream)
    return base::Error("连接中断，数据不完整");
  return base::Errorf("HTTP 数据格式错误: %s", ec.message());
}

// Reads a message body by handing the caller's buffer to buffer_body, so the parser writes body
// bytes straight into out.
template <bool isRequest>
class ParserBody : public base::Reader {
 public:
  using Parser = bhttp::parser<isRequest, bhttp::buffer_body>;
  ParserBody(BeastStream& s, beast::flat_buffer& buf, Parser& p) : s_(s), buf_(buf), p_(p) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    // After the message has ended, or when n == 0, returns 0 without reading.
    if (p_.is_done() || n == 0) return size_t{0};
    if (before_) before_();
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      // read_some may parse only framing, such as a chunk header, and produce no body bytes.
      bhttp::read_some(s_, buf_, p_, ec);
      // body().size counts down from n as data is written into out.
      size_t got = n - p_.get().body().size;
      // data is cleared so the parser keeps no pointer to the caller's buffer between calls.
      p_.get().body().data = nullptr;
      // need_buffer only means that out is full, which counts as success here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = readError(s_, ec);
        return base::Fail(*failed_);
      }
      // Loops past reads that produced nothing until there is data or the message ends.
      if (got > 0 || p_.is_done()) return got;
    }
  }
  bool done() const { return p_.is_done(); }
  bool failed() const { return failed_.has_value(); }
  // Runs before the first read (for "100 Continue").
  std::function<void()> before_;

 private:
  BeastStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  std::optional<base::Error> failed_;
};

template <class Fields>
void copyFields(const Fields& f, Header& h) {
  // Copies every field in order, duplicates included.
  for (const auto& field : f) h.Add(std::string(field.name_string()), std::string(field.value()));
}

std::string reasonPhrase(int status) {
  // Beast's standard reason phrase for the code.
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r.data(), r.size());
}

// 1xx, 204 and 304 replies never carry a body.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

// ---- headers and queries ---------------------------------------------------

std::string Header::Get(std::string_view name) const {
  // Returns the first field whose name matches, ignoring ASCII case. It returns "" when none
  // matches, which looks the same as an empty value; Has tells the two apart.
  for (const auto& [k, v] : fields_)
    if (asciiEqualFold(k, name)) return v;
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (asciiEqualFold(k, name)) return true;
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes every field with this name first, so exactly one remains afterwards.
  Del(name);
  Add(name, value);
}

// Keeps duplicates and order, and stores the name as given.
void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return asciiEqualFold(f.first, name); });
}

// Form-encodes: unreserved characters pass unchanged, a space becomes '+', and every other byte
// becomes %XX in upper case. Example: "a b/ü" gives "a+b%2F%C3%BC".
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Writes the high nibble, then the low one; 0x2F gives '2' then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) { return unescape(s, true); }

// Splits on '&', then on the first '='. Empty pairs are skipped, a key without '=' gets "", and a
// repeated key collects its values in order. Example: "a=1&&a=2&b" gives a: 1, 2 and b: "".
Values Values::Parse(std::string_view q) {
  Values v;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    v.m_[key].push_back(std::move(val));
  }
  return v;
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  // The key's first value, or "" when the key is absent.
  return it == m_.end() || it->second.empty() ? "" : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  // Each value of a repeated key becomes its own pair, in m_'s iteration order.
  for (const auto& [k, vals] : m_) {
    for (const auto& v : vals) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

// Parses RawQuery again on every call.
std::string Request::Query(std::string_view key) const { return Values::Parse(RawQuery).Get(key); }

void Mux::operator()(ResponseWriter& w, Request& r) const {
  // Matches the decoded path exactly; any other path gets a plain 404.
  auto it = routes_.find(r.Path);
  if (it == routes_.end()) {
    Error(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // Set replaces any Content-Type the handler chose; the result of the write is dropped.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// A negative max means no limit. The check follows each append, so the failure comes once the
// total passes max; for example, max = 10 with a 20-byte body fails after the first read.
base::Result<std::string> ReadAll(base::Reader& r, int64_t max) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    size_t n = TRY(r.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
    if (max >= 0 && static_cast<int64_t>(out.size()) > max) return base::Fail("数据太长");
  }
}

// Returns the number of bytes written; on an error from either side, only the error comes back.
base::Result<int64_t> Copy(base::Writer& dst, base::Reader& src) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    size_t n = TRY(src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    TRY(dst.Write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

// ---- server ---------------------------------------------------------------

struct Server::Live {
  // One connection and its serving thread. done is set by that thread as it ends, so acceptLoop
  // can join it without waiting long.
  std::unique_ptr<Conn> conn;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

class ServerRequest : public Request {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  ServerRequest(BeastStream& s, beast::flat_buffer& buf, Parser& p) : body_(s, buf, p) {}
  base::Reader& Body() override { return body_; }
  ParserBody<true> body_;
};

// Replies of up to this size go out with a Content-Length; longer ones (or
// ones whose handler has not finished) in chunks.
constexpr size_t kReplyBuffer = 16 * 1024;

// Buffers the reply until it reaches 16 KiB or the handler returns, then picks the framing: the
// handler's Content-Length, a computed one, chunked for HTTP/1.1, or closing the connection for
// HTTP/1.0.
class ReplyWriter : public ResponseWriter {
 public:
  ReplyWriter(Conn& c, bool http11, bool head, bool close) : c_(c), http11_(http11), head_(head), close_(close) {}

  Header& Headers() override { return h_; }
  void WriteHeader(int status) override {
    // Only the first status counts; later calls are ignored.
    if (status_ == 0) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    if (aborted_) return base::Fail("回复已中止");
    if (broken_) return base::Fail(*broken_);
    // Writing without calling WriteHeader implies 200.
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_)) return base::Fail("此状态的回复不能带数据");
    if (!committed_) {
      buf_.append(data);
      // Example: with three 6 KiB writes, the first two stay buffered (12 KiB); the third reaches
      // 18 KiB and commits the head with all 18 KiB.
      if (buf_.size() < kReplyBuffer) return base::Ok();
      return commit(false);
    }
    return body(data);
  }
  // Only marks the reply; serveConn aborts the connection after the handler returns.
  void Abort() override { aborted_ = true; }

  // Ends the reply after the handler returned.
  void finish() {
    // Nothing more is sent after an abort or a failed send.
    if (aborted_ || broken_) return;
    if (status_ == 0) status_ = 200;
    if (!committed_) {
      (void)commit(true);
      return;
    }
    // The zero-size chunk ends a chunked body.
    if (chunked_) send("0\r\n\r\n");
    // If the declared length was not reached, the connection can't be reused.
    if (length_ >= 0 && sent_ < length_) broken_ = base::Error("回复比声明的长度短");
  }
  // Whether the connection can carry another request.
  bool reusable() const { return !aborted_ && !broken_ && !close_; }
  bool aborted() const { return aborted_; }

 private:
  // Sends the status line and headers along with whatever is buffered, choosing the framing once;
  // after this, Write sends body data directly.
  base::Status commit(bool final) {
    committed_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    // A Content-Length set by the handler is taken as given, and finish checks the body against
    // it.
    std::string cl = h_.Get("Content-Length");
    // Transfer-Encoding always goes; only chunked_ puts it back.
    h_.Del("Transfer-Encoding");
    if (!bodyAllowed(status_)) {
      h_.Del("Content-Length");
      // Buffered data for a bodiless status is dropped.
      buf_.clear();
    } else if (!cl.empty()) {
      length_ = std::strtoll(cl.c_str(), nullptr, 10);
    } else if (final) {
      h_.Set("Content-Length", std::to_string(buf_.size()));
      length_ = static_cast<int64_t>(buf_.size());
    } else if (http11_) {
      chunked_ = true;
      h_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the end of the connection ends the body
    }
    // Connection: close also goes out when the request asked to close.
    if (close_) h_.Set("Connection", "close");
    for (const auto& [k, v] : h_.All()) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // A HEAD reply keeps its headers, including a computed Content-Length, but sends no body.
    if (!buf_.empty() && !head_) {
      if (chunked_) {
        char hex[20];
        // The chunk size is written in hex; 18432 bytes give "4800\r\n".
        std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
        out += hex;
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
      // sent_ counts body bytes so finish can compare them with length_.
      sent_ += static_cast<int64_t>(buf_.size());
    }
    buf_.clear();
    // The buffer is released because it is not used after commit.
    buf_.shrink_to_fit();
    return send(out);
  }

  base::Status body(std::string_view data) {
    if (data.empty() || head_) return base::Ok();
    sent_ += static_cast<int64_t>(data.size());
    if (!chunked_) return send(data);
    char hex[20];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    std::string out;
    out.reserve(data.size() + 32);
    out.append(hex, static_cast<size_t>(n));
    out.append(data);
    out.append("\r\n");
    return send(out);
  }

  // The first failed write is kept in broken_; after that, Write fails and finish sends nothing.
  base::Status send(std::string_view data) {
    auto st = c_.Write(data);
    if (!st) broken_ = st.error();
    return st;
  }

  Conn& c_;
  bool http11_, head_, close_;
  Header h_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  // -1 means no length was declared.
  int64_t length_ = -1;
  int64_t sent_ = 0;
  std::optional<base::Error> broken_;
  std::string buf_;
};

// Sends a one-off error reply with a plain-text body made of the status and its phrase, for
// example "431 Request Header Fields Too Large".
void writeSimple(Conn& c, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += std::to_string(status) + " " + reasonPhrase(status);
  // The write is bounded to 5 seconds.
  c.SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  (void)c.Write(out);
}

// Ends a connection whose peer may still be sending: our side of the data
// goes first, then what still arrives is read away for a short while, so that
// the peer reads the reply before it could see a reset.
void lingeringClose(Conn& c) {
  c.CloseWrite();
  c.SetReadDeadline(Clock::now() + std::chrono::milliseconds(500));
  char buf[16 * 1024];
  // Reads at most 64 × 16 KiB = 1 MiB, or for 500 ms, whichever ends first.
  for (int i = 0; i < 64; i++) {
    auto r = c.Read(buf, sizeof buf);
    if (!r || *r == 0) break;
  }
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(opts) {}

// Destruction closes the server and joins all of its threads.
Server::~Server() { Close(); }

// Takes the listener and runs acceptLoop on its own thread; call it only once, because accept_ is
// assigned without a check.
void Server::Start(std::unique_ptr<Listener> ln) {
  ln_ = std::move(ln);
  accept_ = std::thread([this] { acceptLoop(); });
}

// Counts connections whose thread has not finished; finished ones may stay in live_ until the next
// accept.
size_t Server::Connections() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, l] : live_)
    if (!l->done) n++;
  return n;
}

void Server::acceptLoop() {
  for (;;) {
    // Accept blocks outside the lock; the lock is taken only once it returns.
    auto c = ln_->Accept();
    std::lock_guard lock(mu_);
    // Join the threads of connections that have ended.
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second->done) {
        it->second->thread.join();
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    // After Close, a connection accepted in the meantime is dropped along with c.
    if (closed_) return;
    if (!c) {
      if (c.error().Is(ErrClosed)) return;
      // Other accept errors are skipped, and accepting goes on.
      continue;
    }
    auto live = std::make_shared<Live>();
    live->conn = std::move(*c);
    // The thread and live_ both own Live, so it stays alive for the thread even after it leaves
    // the map.
    live->thread = std::thread([this, live] {
      serveConn(live);
      live->conn->Close();
      live->done = true;
    });
    // next_ gives each connection its own key.
    live_[next_++] = live;
  }
}

// Serves requests one after another until the connection can't carry another. buf keeps bytes read
// past one request for the next.
void Server::serveConn(std::shared_ptr<Live> live) {
  Conn& c = *live->conn;
  BeastStream stream(c);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // Bytes already buffered from pipelining skip the idle wait.
    if (!first && buf.size() == 0) {
      // Idle between requests: wait for the next one's first byte.
      if (!c.WaitReadable(opts_.IdleTimeout)) break;
    }
    first = false;
    // The whole head must arrive within HeaderTimeout.
    c.SetReadDeadline(Clock::now() + opts_.HeaderTimeout);
    ServerRequest::Parser p;
    // Beast takes a 32-bit limit, so a larger MaxHeaderBytes is capped at UINT32_MAX.
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.MaxHeaderBytes, UINT32_MAX)));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // none misbehaves in Beast 1.74
    beast::error_code ec;
    bhttp::read_header(stream, buf, p, ec);
    // A head that is too large gets 431 and a malformed one gets 400. A socket error, or the peer
    // closing before or inside the head, just ends the connection.
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeSimple(c, 431, "");
        lingeringClose(c);
      } else if (!stream.err_ && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        writeSimple(c, 400, "");
        lingeringClose(c);
      }
      break;
    }
    // Body reads have no deadline of their own.
    c.SetReadDeadline(std::nullopt);

    auto& msg = p.get();
    ServerRequest req(stream, buf, p);
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    std::string target = req.Target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    size_t q = target.find('?');
    // Only the path is unescaped, without '+' decoding; RawQuery stays encoded for Values::Parse.
    req.Path = unescape(target.substr(0, q), false);
    req.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    copyFields(msg.base(), req.Headers);
    req.RemoteIP = c.RemoteIP();
    req.RemoteAddr = c.RemoteAddr();
    bool http11 = msg.version() >= 11;
    // The interim reply goes out only when the handler first reads the body; a handler that never
    // reads sends none.
    if (http11 && containsToken(req.Headers.Get("Expect"), "100-continue")) {
      req.body_.before_ = [&c, &req] {
        // Clearing the hook first makes the interim reply go out only once.
        req.body_.before_ = nullptr;
        (void)c.Write("HTTP/1.1 100 Continue\r\n\r\n");
      };
    }

    // The reply's framing follows from HEAD and from the parser's keep-alive decision.
    ReplyWriter w(c, http11, req.Method == "HEAD", !p.keep_alive());
    handler_(w, req);
    // An aborted reply ends the connection at once, without finishing the reply.
    if (w.aborted()) {
      c.Abort();
      break;
    }
    w.finish();
    // A failed body read ends the connection as well.
    bool keep = w.reusable() && !req.body_.failed();
    if (keep && !p.is_done()) {
      // An unread rest of the body: read it away when it is small, so that
      // the connection can carry the next request; else end it.
      c.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      char sink[16 * 1024];
      int64_t drained = 0;
      // At most about 256 KiB are drained; a larger unread body stops the loop, and the connection
      // then ends.
      while (!p.is_done() && drained < 256 * 1024) {
        auto r = req.Body().Read(sink, sizeof sink);
        if (!r || *r == 0) break;
        drained += static_cast<int64_t>(*r);
      }
      c.SetReadDeadline(std::nullopt);
      keep = p.is_done() && !req.body_.failed();
    }
    if (!keep) {
      // lingeringClose runs only when request bytes may still be arriving; after a failed read the
      // connection just closes.
      if (!req.body_.failed() && !p.is_done()) lingeringClose(c);
      break;
    }
  }
}

// Marks the server closed and closes the listener so Accept returns, and shuts down every live
// connection to wake its thread. It then joins the accept thread, and after that every connection
// thread.
void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      if (ln_) ln_->Close();
    }
    for (auto& [id, l] : live_) l->conn->Shutdown();
  }
  if (accept_.joinable()) accept_.join();
  // live_ is moved out under the lock and joined without it. Connections added before acceptLoop
  // saw closed_ are shut down here once more.
  std::map<uint64_t, std::shared_ptr<Live>> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(live_);
  }
  for (auto& [id, l] : rest) {
    l->conn->Shutdown();
    if (l->thread.joinable()) l->thread.join();
  }
}

// ---- client ---------------------------------------------------------------

namespace {

// host is used for dialing, hostHeader is the Host field exactly as written in the URL, and target
// goes into the request line.
struct ParsedURL {
  std::string host;  // without brackets
  int port = 80;
  std::string hostHeader;
  std::string target;
};

base::Result<ParsedURL> parseURL(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return base::Failf("不支持的网址: %s", url);
  std::string rest = url.substr(scheme.size());
  // The authority ends at the first '/' or '?'.
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  ParsedURL u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  u.hostHeader = authority;
  std::string host, port;
  if (SplitHostPort(authority, host, port)) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // A port must be a whole decimal number from 1 to 65535.
    if (port.empty() || *end != 0 || p <= 0 || p > 65535) return base::Failf("网址的端口不对: %s", url);
    u.host = host;
    u.port = static_cast<int>(p);
  } else if (!authority.empty() && authority[0] == '[' && authority.back() == ']') {
    u.host = authority.substr(1, authority.size() - 2);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return base::Failf("网址缺少主机: %s", url);
  return u;
}

// Owns the connection for the whole exchange. Members are built in declaration order, each from
// the ones above it: stream_ from conn_, then body_ from stream_, buf_ and p_.
class Response : public ClientResponse {
 public:
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  Response(std::unique_ptr<Conn> c) : conn_(std::move(c)), stream_(*conn_), body_(stream_, buf_, p_) {
    // The body has no size limit.
    p_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  // Destruction stops and joins the body writer before the connection goes away.
  ~Response() override { release(); }
  base::Reader& Body() override { return body_; }

  // Stops the body writer: first the body's source, then the connection.
  void release() {
    // A second call, for example from the destructor, only repeats Shutdown, because closeBody_ is
    // cleared and the thread is already joined.
    if (closeBody_) closeBody_();
    closeBody_ = nullptr;
    conn_->Shutdown();
    if (writer_.joinable()) writer_.join();
  }

  std::unique_ptr<Conn> conn_;
  BeastStream stream_;
  beast::flat_buffer buf_;
  Parser p_;
  ParserBody<false> body_;
  std::thread writer_;
  std::function<void()> closeBody_;
  std::mutex mu_;
  std::optional<base::Error> bodyErr_;  // the request body's source failed
};

// Sends the request body as chunks. It keeps 12 bytes free in front of the data so the hex size
// line can sit directly before it; for example, 300 bytes read give "12c\r\n" written at offset 7.
void writeBody(Response* resp, base::Reader* body) {
  std::vector<char> buf(32 * 1024 + 16);
  for (;;) {
    // Data goes at offset 12; the 16 spare bytes hold the size line before it and "\r\n" after it.
    auto r = body->Read(buf.data() + 12, 32 * 1024);
    if (!r) {
      {
        std::lock_guard lock(resp->mu_);
        resp->bodyErr_ = r.error();
      }
      // Break the request off: the peer must not take it as complete.
      resp->conn_->Shutdown();
      return;
    }
    if (*r == 0) {
      (void)resp->conn_->Write("0\r\n\r\n");
      return;
    }
    char hex[12];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", *r);
    char* start = buf.data() + 12 - n;
    std::memcpy(start, hex, static_cast<size_t>(n));
    std::memcpy(buf.data() + 12 + *r, "\r\n", 2);
    // A failed write simply ends the thread.
    if (!resp->conn_->Write(std::string_view(start, static_cast<size_t>(n) + *r + 2))) return;
  }
}

}  // namespace

// Sends req on an open connection and returns once the response head is parsed. The body is then
// read through the returned response, which keeps the connection. If a failure comes before the
// writer starts, CloseBody runs.
base::Result<std::unique_ptr<ClientResponse>> DoOn(std::unique_ptr<Conn> conn, ClientRequest& req,
                                                   std::chrono::milliseconds timeout) {
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<ClientResponse>> {
    if (req.CloseBody) req.CloseBody();
    return base::Fail(std::move(e));
  };
  auto u = parseURL(req.URL);
  if (!u) return fail(u.error());
  if (!conn) return fail(base::Error("没有连接"));
  // One deadline covers writing the request and reading the whole response.
  if (timeout.count() > 0) conn->SetDeadline(Clock::now() + timeout);

  std::string head = req.Method + " " + u->target + " HTTP/1.1\r\nHost: " + u->hostHeader + "\r\n";
  if (!req.Headers.Has("User-Agent")) head += "User-Agent: printd\r\n";
  for (const auto& [k, v] : req.Headers.All()) {
    // The caller's Host and framing fields are dropped, because this code writes its own.
    if (asciiEqualFold(k, "Host") || asciiEqualFold(k, "Content-Length") ||
        asciiEqualFold(k, "Transfer-Encoding") || asciiEqualFold(k, "Connection"))
      continue;
    head += k + ": " + v + "\r\n";
  }
  // A body always goes chunked, since a Reader gives no length.
  if (req.Body) head += "Transfer-Encoding: chunked\r\n";
  // Each response ends its connection, so connections are never reused.
  head += "Connection: close\r\n\r\n";

  auto resp = std::make_unique<Response>(std::move(conn));
  // A HEAD response has no body, whatever its headers say, so the parser must not wait for one.
  if (req.Method == "HEAD") resp->p_.skip(true);
  if (auto st = resp->conn_->Write(head); !st) {
    resp->release();
    return fail(st.error());
  }
  if (req.Body) {
    resp->closeBody_ = req.CloseBody;
    // The body is written on its own thread so the response head can be read while it goes out.
    resp->writer_ = std::thread(writeBody, resp.get(), req.Body);
  }

  beast::error_code ec;
  bhttp::read_header(resp->stream_, resp->buf_, resp->p_, ec);
  if (ec) {
    base::Error err = readError(resp->stream_, ec);
    // The writer is stopped and joined first, so bodyErr_ is final; a failure of the body's source
    // wins over the read error it caused.
    resp->release();
    std::lock_guard lock(resp->mu_);
    if (resp->bodyErr_) err = *resp->bodyErr_;
    return base::Fail(std::move(err));
  }
  resp->Status = static_cast<int>(resp->p_.get().result_int());
  copyFields(resp->p_.get().base(), resp->Headers);
  return std::unique_ptr<ClientResponse>(std::move(resp));
}

// Dials the host and port from the URL, then hands over to DoOn with what remains of the timeout;
// a timeout of 0 or less means none.
base::Result<std::unique_ptr<ClientResponse>> Do(ClientRequest& req, std::chrono::milliseconds timeout) {
  auto u = parseURL(req.URL);
  if (!u) {
    if (req.CloseBody) req.CloseBody();
    return base::Fail(u.error());
  }
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  auto conn = DialUntil(u->host, u->port, deadline);
  if (!conn) {
    if (req.CloseBody) req.CloseBody();
    return base::Fail(conn.error());
  }
  // At least 1 ms is passed on, because 0 would mean no deadline in DoOn; for example, a 10 s
  // timeout with 9.9995 s spent dialing still leaves 1 ms.
  auto left = timeout.count() > 0
                  ? std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))
                  : std::chrono::milliseconds(0);
  return DoOn(std::move(*conn), req, left);
}

}  // namespace net
