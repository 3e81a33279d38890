/*
 * Serves HTTP/1.0 and 1.1 on IPv4 loopback from one loop thread that owns the connections, while
 * each handler call runs on a thread of its own. A connection goes from kHead through kBody and
 * kBusy to kWrite, then back to kHead for its next request or into kLinger to close; an event
 * stream stays in kStream. Call threads never touch a connection: they leave serialized answers in
 * done_ under mu_ and wake the poll through an eventfd. The order of use is bind, start, stop, and
 * stop waits for running calls.
 */
#include "shell/web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"

namespace quillstow::shell::web {

HttpResponse jsonResponse(int status, const core::Json& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = core::encodeJson(body);
  return r;
}

using core::Error;

namespace {

// Also the size of the shared buffer_. One recv of at most this much per event keeps a fast sender
// from holding up the other connections.
constexpr size_t kReadChunk = 64 * 1024;
// Clients beyond this stay in the listen queue, and poll reports the listener again on the next
// turn, after open connections have had theirs.
constexpr int kMaxAcceptsPerTurn = 256;
// After running out of file descriptors, so the loop does not spin on accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kMaxPollWait = std::chrono::seconds(1);

// header() returns a reference, so an absent name needs an object that outlives the call.
const std::string kNone;

// Any status without a case is still sent, with "Unknown" as its phrase.
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of its set, hence the separate test for it.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Returns -1 for anything but a hex digit, so callers must test the sign before combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII only and independent of the locale; bytes above 0x7f pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Cuts the first line off rest. The last line of a head has no CRLF of its own: find then gives
// npos, the whole remainder is returned and rest becomes empty, which ends the caller's loop.
std::string_view nextLine(std::string_view& rest) {
  size_t end = rest.find("\r\n");
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  return line;
}

// Only the list side is lowered, so token must be given in lower case. For "keep-alive, Close" and
// "close" the pieces compared are "keep-alive" and "close", which matches.
bool hasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (lower(trim(list.substr(pos, end - pos))) == token) return true;
    pos = end + 1;
  }
  return false;
}

HttpResponse refusal(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = core::encodeJson(core::Json{{"error", message}});
  return r;
}

// Content-Length is computed here from the body, so r.headers should not carry one. The close flag
// only announces the closing; the caller must set closeAfter to the same value for it to happen.
std::string serialize(const HttpResponse& r, bool close) {
  std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
  if (!r.contentType.empty()) s += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers)
    s += name + ": " + value + "\r\n";
  s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) s += "Connection: close\r\n";
  s += "\r\n";
  s += r.body;
  return s;
}

}  // namespace

// ---- parsing ----

// False for a broken escape or an escaped NUL.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be inside the input: "%4" has size 2 and fails as 0 + 2 >= 2, while "%41"
      // has size 3 and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Returns 0, or the status to refuse with. The head comes without its closing blank line. The path
// is decoded here but the query stays raw, because decoding it before param() splits it would turn
// an escaped "&" into a separator.
int parseRequestHead(std::string_view head, HttpRequest& req, bool& http11) {
  std::string_view line = nextLine(head);
  size_t sp1 = line.find(' ');
  // With no first space, sp1 + 1 would wrap to 0 and search from the start, so npos is passed on
  // instead.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: a third would leave it open where the target ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return 400;
  if (version == "HTTP/1.1") {
    http11 = true;
  } else if (version == "HTTP/1.0") {
    http11 = false;
  } else {
    // "HTTP/2.0" is a version not spoken here and gets 505; "FTP/1.0" is not HTTP at all and gets
    // 400.
    return version.rfind("HTTP/", 0) == 0 ? 505 : 400;
  }
  // Only the origin form: a client of this server never speaks to it as a
  // proxy, so the absolute form (and with it a second, conflicting host) is
  // refused on purpose, as are the authority and asterisk forms.
  if (target.empty() || target[0] != '/') return 400;
  size_t q = target.find('?');
  if (!percentDecode(target.substr(0, q), false, req.path)) return 400;
  req.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  req.method = method;
  while (!head.empty()) {
    std::string_view h = nextLine(head);
    size_t colon = h.find(':');
    // A name must be a token: this also refuses folded lines and blanks
    // before the colon, which proxies read differently.
    if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return 400;
    std::string_view value = trim(h.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Splitting at CRLF leaves a lone CR or LF inside a value; refusing control characters keeps
      // it from passing as a line break further on.
      if ((u < 0x20 && c != '\t') || u == 0x7f) return 400;
    }
    // Names are stored in lower case, and header() and has() compare exactly, so lookups must use
    // lower case too.
    std::string name = lower(h.substr(0, colon));
    // Which of two copies counts differs between readers: refused, not guessed.
    if ((name == "host" || name == "content-length" || name == "authorization") && req.has(name)) {
      return 400;
    }
    req.headers.emplace_back(std::move(name), std::string(value));
  }
  return 0;
}

// Returns 0 or 400. Without a Content-Length the body is empty and len is 0. Repeated fields are
// accepted here if their numbers agree, though parseRequestHead already refuses a second one.
int requestBodyLength(const HttpRequest& req, uint64_t& len) {
  len = 0;
  bool seen = false;
  for (const auto& [name, value] : req.headers) {
    if (name != "content-length") continue;
    // from_chars stops quietly at the first other character, so "12a" would read as 12 without
    // this check.
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 400;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A number past 64 bits leaves n untouched, at 0. Raising it to the maximum lets the caller's
    // size limit refuse it as too large instead of reading it as no body.
    if (ec == std::errc::result_out_of_range) n = std::numeric_limits<uint64_t>::max();
    if (seen && n != len) return 400;
    len = n;
    seen = true;
  }
  return 0;
}

// ---- HttpRequest ----

const std::string& HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return kNone;
}

bool HttpRequest::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == name; });
}

// The first part whose decoded name matches decides. With the query "a=1&b=x+y%21", "b" gives "x
// y!". An absent name, a name without "=" and a value with a broken escape all give "", so callers
// cannot tell them apart.
std::string HttpRequest::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key, value;
    // A part whose name has a broken escape is skipped, and the search goes on with the next part.
    if (!percentDecode(part.substr(0, eq), true, key) || key != name) continue;
    if (eq == std::string_view::npos) return "";
    if (!percentDecode(part.substr(eq + 1), true, value)) return "";
    return value;
  }
  return "";
}

// ---- HttpServer ----

std::chrono::milliseconds pollRetryDelay(unsigned failures) {
  // Doubles from 10 ms: the 2nd failure waits 20, the 7th 640, and the 8th would be 10 * 128 =
  // 1280 but is cut to 1000. Returning early above 8 also keeps the shift within range.
  constexpr std::chrono::milliseconds first{10}, most{1000};
  if (failures <= 1) return first;
  if (failures > 8) return most;
  return std::min(most, first * (1 << (failures - 1)));
}

// True for powers of two (failures 1, 2, 4, 8 and so on), so a lasting fault is logged ever more
// rarely. A power of two has a single bit set, which the mask with failures - 1 clears.
bool logPollFailure(unsigned failures) {
  return failures > 0 && (failures & (failures - 1)) == 0;
}

// The hub is held by reference and used again in the destructor, so it must outlive the server.
// The eventfd is made before the hub gets its callback, since a publish may call wake() from then
// on.
HttpServer::HttpServer(HttpLimits limits, EventHub& hub, HeadHandler head, CallHandler call)
    : limits_(limits), hub_(hub), head_(std::move(head)), call_(std::move(call)) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) throw Error::format("eventfd: {}", std::strerror(errno));
  hub_.setWake([this] { wake(); });
}

HttpServer::~HttpServer() {
  // Joining the loop comes first, as it still polls the descriptors closed below.
  stop();
  // The callback writes to wake_, so it is cleared before that descriptor is closed and its number
  // can be reused.
  hub_.setWake({});
  if (listen_ >= 0) ::close(listen_);
  ::close(wake_);
}

// Returns the port really bound: with port 0 the kernel picks one and getsockname reads it back.
// Throws on failure and leaves listen_ unset. Call it before start(), because the loop thread
// reads listen_ without a lock.
int HttpServer::bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
  // The update restart binds the same port again while old connections linger.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw Error::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(e));
  }
  listen_ = fd;
  return ntohs(a.sin_port);
}

void HttpServer::start() {
  thread_ = std::thread([this] { loop(); });
}

// Returns once the loop has ended, which includes waiting for running calls. It must not be called
// from a handler: the loop thread would join itself, or wait for the very call that waits here. A
// second stop finds nothing to join.
void HttpServer::stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

// Reads the count kept under mu_, because conns_ belongs to the loop thread and has no lock.
size_t HttpServer::connections() const {
  std::lock_guard l(mu_);
  return open_;
}

// May be called from any thread. Writes add up in the counter until the loop reads it, so many
// wakes between two turns cost a single one.
void HttpServer::wake() {
  uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// The loop thread's turns: each step below is its own member so a turn reads as a list.
void HttpServer::loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> gone;
  bool draining = false;
  for (;;) {
    auto now = Clock::now();
    bool stopping = takeFinishedCalls(now);
    if (stopping && !draining) {
      draining = true;
      closeForStop(gone);
    }
    // The loop may end only when calls_ is empty: until then a call thread may still use this
    // object. By then each of those threads has been joined.
    if (draining && calls_.empty()) {
      while (!conns_.empty())
        drop(conns_.begin()->first);
      return;
    }
    resumeWaiting(now);
    tendOpen(now, gone);
    auto next = watchList(now, fds, ids);
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once, over and over, until the
    // deadline arrived.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    // A deadline already past gives a negative wait, which poll would take as no limit; it is
    // raised to 0.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n < 0 && errno != EINTR) {
      // A lasting fault (out of memory, too many descriptors) would make
      // this loop spin at full speed: wait longer each time instead.
      const int e = errno;
      ++pollFailures_;
      auto pause = pollRetryDelay(pollFailures_);
      if (logPollFailure(pollFailures_)) {
        core::logf("web host: poll failed ({} in a row): {}; retrying in {} ms", pollFailures_,
                   std::strerror(e), pause.count());
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (n < 0) continue;
    pollFailures_ = 0;
    // Nothing to dispatch on a timeout; the next turn's tendOpen handles whatever deadline has
    // passed.
    if (n == 0) continue;
    // The clock is read again since poll may have slept up to kMaxPollWait, and deadlines set from
    // the old time would be short by that much.
    dispatch(fds, ids, Clock::now());
  }
}

// Queues finished calls' answers, says whether to stop: the only input from other threads.
bool HttpServer::takeFinishedCalls(Clock::time_point now) {
  std::vector<Done> done;
  bool stopping = false;
  {
    std::lock_guard l(mu_);
    // Swapping keeps the lock short: joining and sending below happen without it, so other calls
    // can deliver meanwhile.
    done.swap(done_);
    stopping = stopping_;
  }
  for (Done& d : done) {
    if (auto t = calls_.find(d.conn); t != calls_.end()) {
      // The thread queued its answer before this point, so the join waits for little more than its
      // last wake().
      t->second.join();
      calls_.erase(t);
    }
    auto it = conns_.find(d.conn);
    if (it == conns_.end()) continue;
    Conn& c = it->second;
    if (stopping) {
      drop(d.conn);
      continue;
    }
    // Appended, not assigned: part of an earlier "100 Continue" may still be unsent ahead of it.
    c.out += d.bytes;
    c.closeAfter = d.close;
    c.state = State::kWrite;
    c.deadline = writeDeadline(c, now);
    if (!flush(d.conn, c, now)) drop(d.conn);
  }
  return stopping;
}

// Stops listening, closes connections without a running call: done once, as stopping begins.
void HttpServer::closeForStop(std::vector<uint64_t>& gone) {
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  gone.clear();
  // Ids are collected first because drop erases from conns_, which would break the iteration. Busy
  // connections stay until takeFinishedCalls gets their result and drops them.
  for (const auto& [id, c] : conns_)
    if (c.state != State::kBusy) gone.push_back(id);
  for (uint64_t id : gone)
    drop(id);
}

// Takes up requests that waited behind an answer: they need nothing from poll.
void HttpServer::resumeWaiting(Clock::time_point now) {
  std::vector<uint64_t> ready;
  // Taken out first because flush may add an id to ready_ again. That one waits for the next turn,
  // so a client that sends many requests ahead is served one per turn.
  ready.swap(ready_);
  for (uint64_t id : ready) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    if (!advance(id, it->second, now) || !flush(id, it->second, now)) drop(id);
  }
}

// Feeds event streams (or a ping) and drops what passed its deadline: per-turn, not per-socket.
void HttpServer::tendOpen(Clock::time_point now, std::vector<uint64_t>& gone) {
  gone.clear();
  for (auto& [id, c] : conns_) {
    if (c.state == State::kStream) {
      bool ended = false;
      std::string text = hub_.take(c.stream, ended);
      if (!text.empty()) {
        c.out += text;
      } else if (c.sent == c.out.size() && now - c.lastSent >= limits_.streamPing) {
        // A line starting with a colon is a comment in the event stream format and raises no event
        // in the page. Sending it on an idle stream also brings a dead connection to light through
        // a failing send.
        c.out += ": ping\n\n";
      }
      // The last text still goes out: flush returns false for a closing stream only once
      // everything is sent.
      if (ended) c.closeAfter = true;
      // The backlog is measured before this turn's send, so it includes the text just taken from
      // the hub.
      if (c.out.size() - c.sent > limits_.maxStreamBacklog || !flush(id, c, now)) {
        gone.push_back(id);
      }
    } else if (c.state != State::kBusy && now >= c.deadline) {
      // A request begun but late is told so; the answer gets its own
      // (short) deadline and a lingering close.
      if ((c.state == State::kHead || c.state == State::kBody) && !c.in.empty()) {
        // Makes writeDeadline pick the short limit even if the head handler had trusted this
        // request.
        c.trusted = false;
        answer(c, refusal(408, "request too slow"), true, now);
        // The connection is now in kWrite or kLinger with a fresh deadline, so it must not join
        // the list of those to drop.
        if (flush(id, c, now)) continue;
      }
      gone.push_back(id);
    }
  }
  for (uint64_t id : gone)
    drop(id);
}

// Lists what to poll for (ids[i]: fds[i]'s connection, 0 if none) and returns poll's latest end.
HttpServer::Clock::time_point HttpServer::watchList(Clock::time_point now, std::vector<pollfd>& fds,
                                                    std::vector<uint64_t>& ids) {
  fds.clear();
  ids.clear();
  fds.push_back({wake_, POLLIN, 0});
  ids.push_back(0);
  bool anyEvictable = false;
  auto next = now + kMaxPollWait;
  // Waiting requests are already in memory and poll would not report them, so the wait becomes
  // zero.
  if (!ready_.empty()) next = now;
  for (const auto& [id, c] : conns_) {
    short events = 0;
    if (evictable(c)) anyEvictable = true;
    switch (c.state) {
      case State::kHead:
      case State::kBody:
        // After the client's end of input the socket stays readable for good, and asking for
        // POLLIN would wake every turn.
        if (!c.eof) events |= POLLIN;
        if (c.sent < c.out.size()) events |= POLLOUT;
        next = std::min(next, c.deadline);
        break;
      case State::kWrite:
        // Input is not polled while an answer is going out: further requests stay in the kernel's
        // buffer, which slows a client that sends without reading.
        events = POLLOUT;
        next = std::min(next, c.deadline);
        break;
      case State::kLinger:
        events = POLLIN;
        next = std::min(next, c.deadline);
        break;
      case State::kStream:
        // Watched only to notice that the page has closed the stream.
        events = POLLIN;
        if (c.sent < c.out.size()) events |= POLLOUT;
        next = std::min(next, c.lastSent + limits_.streamPing);
        break;
      case State::kBusy:
        // No events and no deadline: a running call may take as long as it needs, and its end
        // arrives through wake_.
        break;
    }
    // Busy sockets are left out altogether, because poll reports hang-ups and errors even for an
    // empty event set and would return at once for as long as the call ran.
    if (events == 0) continue;
    fds.push_back({c.fd, events, 0});
    ids.push_back(id);
  }
  // At the limit, a new connection is accepted only in place of one that
  // can be evicted; otherwise it waits in the listen queue.
  if (listen_ >= 0 && now >= acceptPause_ &&
      (conns_.size() < limits_.maxConnections || anyEvictable)) {
    fds.push_back({listen_, POLLIN, 0});
    ids.push_back(0);
  } else if (listen_ >= 0 && acceptPause_ > now) {
    // Ends the wait when the pause does, so that the listener is listed again on time.
    next = std::min(next, acceptPause_);
  }
  return next;
}

// Acts on what poll reported (wake, accept, read, write), the one step that follows poll.
void HttpServer::dispatch(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids,
                          Clock::time_point now) {
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == wake_) {
      // Reading resets the counter to 0; otherwise poll would report wake_ on every turn.
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
    } else if (fds[i].fd == listen_) {
      acceptAll(now);
    } else {
      // Looked up by id, as a connection may be dropped while others are handled; the descriptor
      // must also still be the one that was polled.
      auto it = conns_.find(ids[i]);
      if (it == conns_.end() || it->second.fd != fds[i].fd) continue;
      // Hang-ups and errors go this way too: recv reports them, or for a connection in kWrite,
      // where readable() skips recv, the send in flush does.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        readable(ids[i], now);
      } else if (!flush(ids[i], it->second, now)) {
        drop(ids[i]);
      }
    }
  }
}

void HttpServer::acceptAll(Clock::time_point now) {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd =
        ::accept4(listen_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns only a client that left before it was accepted; the next in the
      // queue may be fine.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The refused client stays queued, so poll would report the listener again immediately
        // without this pause.
        acceptPause_ = now + kAcceptPause;
      }
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Zero leaves the kernel's own buffer size in place.
    if (limits_.sendBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.sendBuffer, sizeof limits_.sendBuffer);
    }
    const uint32_t peer = ntohl(a.sin_addr.s_addr);
    const uint32_t client = clientOf(peer);
    // Ids, unlike descriptors, are not handed out again, so a late result or a stale ready_ entry
    // cannot reach another connection. Zero must stay unused: it stands for "none" in
    // evictOldestWaiting and watchList.
    const uint64_t id = nextID_++;
    Conn& c = conns_[id];
    c.fd = fd;
    c.peer = peer;
    c.since = now;
    c.deadline = now + limits_.headTimeout;
    // Counted before the limits are checked, so the new connection is included and the tests below
    // use ">". drop takes the count back.
    ++perPeer_[client];
    {
      std::lock_guard l(mu_);
      open_ = conns_.size();
    }
    // Over a limit, the evictable connection that has waited longest makes
    // room (a client without the token can hold nothing else); when there is
    // none, the new one is closed.
    if ((perPeer_[client] > limits_.maxPerClient && !evictOldestWaiting(&client, id)) ||
        (conns_.size() > limits_.maxConnections && !evictOldestWaiting(nullptr, id))) {
      drop(id);
      continue;
    }
    // The request may have arrived already; trying at once saves a turn, and recv does not block
    // if it has not.
    readable(id, now);
  }
}

// With peer null it looks across all clients, otherwise only at that one. The new connection is
// passed as except because, being in kHead, it would itself qualify. False means that nothing
// could make room.
bool HttpServer::evictOldestWaiting(const uint32_t* peer, uint64_t except) {
  uint64_t oldest = 0;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& [id, c] : conns_) {
    if (id == except || !evictable(c) || (peer != nullptr && clientOf(c.peer) != *peer)) continue;
    if (c.since < since) {
      since = c.since;
      oldest = id;
    }
  }
  if (oldest == 0) return false;
  drop(oldest);
  return true;
}

// Covers connections with no accepted request in hand: waiting for a head, idle between requests,
// lingering, or receiving an answer that was not trusted. Bodies, running calls, trusted answers
// and streams are left alone.
bool HttpServer::evictable(const Conn& c) {
  return c.state == State::kHead || c.state == State::kLinger ||
         (c.state == State::kWrite && !c.trusted);
}

// Every loopback address is the same machine, and any local program may use
// any of them: they count as one client.
uint32_t HttpServer::clientOf(uint32_t peer) {
  return (peer >> 24) == 127 ? 0x7f000000u : peer;
}

HttpServer::Clock::time_point HttpServer::writeDeadline(const Conn& c,
                                                        Clock::time_point now) const {
  return now + (c.trusted ? limits_.writeTimeout : limits_.untrustedWriteTimeout);
}

// Closing a socket with unread input makes the kernel send a reset, which
// can destroy the answer before the client reads it: stop writing, then
// take in and discard what still comes, for a bounded time and amount.
void HttpServer::linger(Conn& c, Clock::time_point now) {
  ::shutdown(c.fd, SHUT_WR);
  c.state = State::kLinger;
  // Requests sent ahead are given up here. clear alone would keep the capacity, which a large body
  // may have made big.
  c.in.clear();
  c.in.shrink_to_fit();
  c.discarded = 0;
  c.deadline = now + limits_.lingerTimeout;
}

void HttpServer::readable(uint64_t id, Clock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.state == State::kLinger) {
    // A chunk a turn, as for any other connection.
    buffer_.resize(kReadChunk);
    ssize_t n = ::recv(c.fd, buffer_.data(), kReadChunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) c.discarded += static_cast<size_t>(n);
    // Zero means the client has closed and so had its chance to read the answer; an error or too
    // much input ends the wait as well.
    if (n <= 0 || c.discarded > limits_.lingerBytes) drop(id);
    return;
  }
  size_t want = kReadChunk;
  if (c.state == State::kHead) {
    // Reads at most one byte past the limit, enough for advance to see that the head is too large.
    // With maxHead 8192 and 8000 bytes held, 193 are wanted. The inner min keeps the unsigned
    // subtraction from wrapping.
    want = std::min(want, limits_.maxHead + 1 - std::min(c.in.size(), limits_.maxHead));
  } else if (c.state == State::kBody) {
    // Stops at the end of the body, leaving the next request's bytes in the kernel.
    want = std::min(want, c.bodyLen - std::min(c.in.size(), c.bodyLen));
  }
  // A recv of zero bytes returns 0, which would look like the client's end of input, so it is not
  // tried when nothing is wanted.
  if (want > 0 &&
      (c.state == State::kHead || c.state == State::kBody || c.state == State::kStream)) {
    buffer_.resize(kReadChunk);
    ssize_t n = ::recv(c.fd, buffer_.data(), want, MSG_DONTWAIT);
    if (n == 0) {
      // Only noted here: a client may close its sending side and still read, so a request that
      // arrived whole is answered. advance gives up on an incomplete one.
      c.eof = true;
    } else if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop(id);
        return;
      }
    } else if (c.state != State::kStream) {
      c.in.append(buffer_.data(), static_cast<size_t>(n));
    }
  }
  if (c.state == State::kStream) {
    // Nothing is expected from the page on a stream but its closing.
    if (c.eof) drop(id);
    return;
  }
  if (!advance(id, c, now) || !flush(id, c, now)) drop(id);
}

// Takes the request as far as the bytes in c.in allow. False means the connection must be dropped;
// true covers refusals as well, whose text is only queued, so callers flush afterwards.
bool HttpServer::advance(uint64_t id, Conn& c, Clock::time_point now) {
  if (c.state == State::kHead) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > limits_.maxHead) {
      // Also true when the blank line was found too late, since c.in then holds at least end + 4
      // bytes.
      if (c.in.size() > limits_.maxHead) {
        answer(c, refusal(431, "request head too large"), true, now);
        return true;
      }
      return !c.eof;
    }
    std::string head = c.in.substr(0, end);
    // What follows the blank line stays: the start of the body or, without one, the next request.
    c.in.erase(0, end + 4);
    return onHead(id, c, head, now);
  }
  if (c.state == State::kBody) {
    if (c.in.size() < c.bodyLen) return !c.eof;
    return startCall(id, c, now);
  }
  return true;
}

bool HttpServer::onHead(uint64_t id, Conn& c, std::string_view head, Clock::time_point now) {
  HttpRequest req;
  bool http11 = true;
  // Cleared for each request, as the one before on this connection may have been trusted. Refusals
  // made before the head handler decides thus get the short write deadline.
  c.trusted = false;
  if (int bad = parseRequestHead(head, req, http11)) {
    // Refusals up to the head decision close the connection, because where the next request would
    // begin is unknown or the body is left unread.
    answer(c, refusal(bad, "malformed request"), true, now);
    return true;
  }
  req.peer = c.peer;
  c.keepAlive = http11 && !c.eof && !hasToken(req.header("connection"), "close");
  uint64_t len = 0;
  if (req.has("transfer-encoding")) {
    answer(c, refusal(411, "a body needs a Content-Length"), true, now);
    return true;
  }
  if (requestBodyLength(req, len) != 0) {
    answer(c, refusal(400, "malformed Content-Length"), true, now);
    return true;
  }
  // Refused before a byte of it is read, whoever sends it.
  if (len > limits_.maxBody) {
    answer(c,
           refusal(413, "request body too large (at most " + std::to_string(limits_.maxBody) +
                            " bytes)"),
           true, now);
    return true;
  }
  HeadDecision d;
  try {
    // Runs on the loop thread, so a slow head handler delays every connection. It sees the head
    // only; no body has been looked at yet.
    d = head_(req);
  } catch (const std::exception& e) {
    answer(c, refusal(500, e.what()), true, now);
    return true;
  }
  c.trusted = d.trusted;
  switch (d.kind) {
    case HeadDecision::kRespond:
      // An unread body would be taken for the next request.
      answer(c, d.response, !c.keepAlive || len > 0, now);
      return true;
    case HeadDecision::kStream: {
      // Checked before subscribing, so a refused stream leaves nothing to undo in the hub.
      if (streamCount_ >= limits_.maxStreams) {
        answer(c, refusal(503, "too many event streams"), true, now);
        return true;
      }
      c.stream = hub_.subscribe();
      ++streamCount_;
      c.state = State::kStream;
      // A flag left set would make flush end the stream as soon as its first text was out.
      c.closeAfter = false;
      c.lastSent = now;
      // Ended by closing the connection: no length, no chunks.
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "X-Accel-Buffering: no\r\n";
      for (const auto& [name, value] : d.response.headers)
        out += name + ": " + value + "\r\n";
      out += "Connection: close\r\n\r\n: connected\n\n";
      c.out += out;
      c.in.clear();
      return true;
    }
    case HeadDecision::kCall:
      c.req = std::move(req);
      c.bodyLen = static_cast<size_t>(len);
      c.extra = std::move(d.response.headers);
      c.state = State::kBody;
      c.deadline = now + limits_.bodyTimeout;
      // With the body already here there is nothing for the client to wait for, so "100 Continue"
      // is sent only when bytes are outstanding.
      if (c.in.size() < c.bodyLen) {
        if (hasToken(c.req.header("expect"), "100-continue")) {
          c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        }
        // len was checked against maxBody above, which bounds this allocation.
        c.in.reserve(c.bodyLen);
      }
      // A body that is empty or already buffered starts its call at once, without another event.
      return advance(id, c, now);
  }
  return true;
}

// Only queues the answer and sets the state; nothing is sent until the caller flushes.
void HttpServer::answer(Conn& c, const HttpResponse& r, bool close, Clock::time_point now) {
  c.out += serialize(r, close);
  c.closeAfter = close;
  c.state = State::kWrite;
  c.deadline = writeDeadline(c, now);
}

// Needs the whole body in c.in. Bytes beyond it belong to the next request and wait there until
// flush puts the connection on ready_.
bool HttpServer::startCall(uint64_t id, Conn& c, Clock::time_point now) {
  c.req.body = c.in.substr(0, c.bodyLen);
  c.in.erase(0, c.bodyLen);
  const bool close = !c.keepAlive || c.eof;
  // Counts threads until they are joined, so a call that has finished but has not been collected
  // still takes a place.
  if (calls_.size() >= limits_.maxCalls) {
    // The body has been read in full: the connection can carry on.
    HttpResponse busy = refusal(503, "too many calls at once");
    busy.headers.emplace_back("Retry-After", "1");
    c.req = {};
    c.extra.clear();
    answer(c, busy, close, now);
    return true;
  }
  // From here the loop neither polls nor times this connection until its entry in done_ is taken
  // up.
  c.state = State::kBusy;
  try {
    calls_.emplace(
        id, std::thread([this, id, close, req = std::move(c.req), extra = std::move(c.extra)] {
          HttpResponse r;
          try {
            // Several threads may be in call_ at once, so the handler must cope with concurrent
            // calls. The request is this thread's own copy, independent of the connection.
            r = call_(req);
          } catch (const std::exception& e) {
            r = refusal(500, e.what());
          }
          // The head decision's headers go on error answers too.
          r.headers.insert(r.headers.end(), extra.begin(), extra.end());
          std::string bytes = serialize(r, close);
          {
            std::lock_guard l(mu_);
            done_.push_back({id, std::move(bytes), close});
          }
          // Only after the answer is queued: a wake before it could be used up by a turn that
          // finds nothing, leaving the answer to wait for the next poll timeout.
          wake();
        }));
  } catch (const std::system_error&) {
    // No thread could be started. answer() moves the state from kBusy to kWrite, without which the
    // connection would wait for a result that never comes.
    HttpResponse busy = refusal(503, "too many calls at once");
    busy.headers.emplace_back("Retry-After", "1");
    answer(c, busy, true, now);
  }
  // Moved-from members hold unspecified values, so they are reset before the next request uses
  // them.
  c.req = {};
  c.extra.clear();
  return true;
}

// Sends what the socket takes now. False means the connection must be dropped, by the caller. Once
// everything is out it also decides what comes next: linger, end the stream, or wait for another
// request.
bool HttpServer::flush(uint64_t id, Conn& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.lastSent = now;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest stays in c.out from c.sent on, until poll reports room.
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.sent = 0;
  // In the other states only an interim "100 Continue" can have gone out, and the request carries
  // on unchanged.
  if (c.state != State::kWrite && c.state != State::kStream) return true;
  if (c.closeAfter && c.state == State::kWrite) {
    linger(c, now);
    return true;
  }
  // Only a stream gets here with the flag set. Its end is the closing itself, so it is dropped
  // without lingering.
  if (c.closeAfter) return false;
  if (c.state == State::kStream) return true;
  // Answered; the connection waits for its next request.
  c.state = State::kHead;
  // Restarted so that eviction ranks connections by how long they have been waiting now, not by
  // their total age.
  c.since = now;
  c.deadline = now + limits_.headTimeout;
  // Bytes already read never show up in poll again, so the connection is queued for resumeWaiting.
  // After the client's end of input it goes there too, and advance then has it dropped if no whole
  // request is left.
  if (!c.in.empty() || c.eof) ready_.push_back(id);
  return true;
}

// The one place where connections end, so counts, hub subscription and descriptor stay in step. An
// unknown id is ignored. References to the connection are dead afterwards, so callers must not
// touch it again.
void HttpServer::drop(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.stream) {
    hub_.unsubscribe(c.stream);
    --streamCount_;
  }
  ::close(c.fd);
  // Entries at zero are erased, so perPeer_ holds only clients that have a connection open.
  if (auto p = perPeer_.find(clientOf(c.peer)); p != perPeer_.end() && --p->second == 0)
    perPeer_.erase(p);
  conns_.erase(it);
  std::lock_guard l(mu_);
  open_ = conns_.size();
}

}  // namespace quillstow::shell::web
