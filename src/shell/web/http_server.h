// A small HTTP/1.1 server on 127.0.0.1 for the web host, built so that a
// client without the token cannot tie it up. One loop thread does all the
// socket work without ever waiting on a client: it reads request heads and
// bodies under overall deadlines and size limits, limits connections per
// client address and in total, answers what needs no work at once, writes
// responses and event streams (which hold no thread). Only a request that
// the host accepts as a call runs, with its body read, on a thread of its
// own, so a call that waits for a page-drawn dialog holds nothing but itself.
//
// Fairness, against local clients without the token (every client is local,
// and any of them may use any 127/8 address, so the per-client limit counts
// all loopback addresses as one client):
//  - A connection holds a place only while it does work the host accepted.
//    One that waits for its request head, lingers after a refusal, or is
//    sent an answer to a request that did not carry the token (a page file,
//    a refusal) can be evicted: at a limit, a new connection takes the place
//    of the one of these that has waited longest. Only authorised work (a
//    running call, an event stream, the answer to an authorised request) is
//    never evicted, so an authorised request always finds a connection while
//    any place is held by a client without the token.
//  - An answer to a request without the token must be taken by the client
//    within a short deadline (untrustedWriteTimeout), an authorised one
//    within writeTimeout.
//  - Threads run only authorised calls, at most maxCalls at once; beyond it a
//    call is answered 503 with Retry-After. A client without the token never
//    gets a thread.
//  - A refused connection is closed lingering: writing is shut down, and what
//    the client still sends is read and thrown away for a bounded time and
//    amount, so the client reads its 4xx instead of a reset.
//  - A failing poll is retried after a growing pause (pollRetryDelay) and
//    logged, never in a busy loop.
// Thread-safe.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "shell/web/event_hub.h"

namespace quillstow::shell::web {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;     // percent-decoded, without the query
  std::string query;    // after "?", as sent
  HttpHeaders headers;  // names in lower case, in the order sent
  std::string body;
  uint32_t peer = 0;  // the client's IPv4 address, host byte order

  // The first value of the header (name in lower case); "" when absent.
  const std::string& header(std::string_view name) const;
  bool has(std::string_view name) const;
  // A query parameter, percent-decoded; "" when absent.
  std::string param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  HttpHeaders headers;
  std::string body;
};

// The steps of reading a request, on their own for the fuzz target.
// The request line and header lines (head, without its blank line): 0, or the
// status to refuse the request with.
int parseRequestHead(std::string_view head, HttpRequest& req, bool& http11);
// The body's length from Content-Length (0 when absent; the largest value when
// it does not fit): 0, or the status to refuse the request with.
int requestBodyLength(const HttpRequest& req, uint64_t& len);
// False for a broken escape or an escaped NUL.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out);

// A JSON answer, never cached.
HttpResponse jsonResponse(int status, const core::Json& body);

struct HttpLimits {
  // A request head must have arrived this long after the connection became
  // ready for it (accepted, or its previous response written); idle
  // keep-alive connections close after the same time.
  std::chrono::milliseconds headTimeout{5000};
  // An accepted request's body, after its head.
  std::chrono::milliseconds bodyTimeout{30000};
  // A response the client does not take in this time closes the connection.
  std::chrono::milliseconds writeTimeout{30000};
  // The same for an answer to a request that did not carry the token: a
  // page file on the loopback interface is taken in far less.
  std::chrono::milliseconds untrustedWriteTimeout{5000};
  // After a refusal that closes the connection: how long, and how much of
  // what the client still sends, is read and discarded before the close.
  std::chrono::milliseconds lingerTimeout{3000};
  size_t lingerBytes = 16 << 20;
  // The kernel's send buffer of each connection; 0 leaves it to the kernel
  // (which lets it grow to megabytes on the loopback interface, so tests set
  // a small one to meet a client that does not read).
  int sendBuffer = 0;
  size_t maxHead = 16 * 1024;
  // Larger bodies are refused with 413 before any of it is read. The largest
  // real call, acknowledging every listed difference at once, sends about 8
  // bytes an id: this fits a million.
  size_t maxBody = 8 << 20;
  size_t maxConnections = 512;
  size_t maxPerClient = 256;
  size_t maxStreams = 32;
  // Calls running at once, each on its own thread.
  size_t maxCalls = 64;
  // An event stream that the client stops reading is closed once this much
  // waits to be sent.
  size_t maxStreamBacklog = 4 << 20;
  // A comment on a quiet event stream, which notices a closed tab.
  std::chrono::milliseconds streamPing{15000};
};

// What to do with a request whose head has arrived.
struct HeadDecision {
  enum Kind {
    kRespond,  // answer with response now; a body sent along is not read
    kCall,     // read the body, then run the call handler on a thread of its own
    kStream,   // open an event stream on the server's hub
  };
  Kind kind = kRespond;
  // kRespond: the answer. kCall and kStream: headers added to the answer.
  HttpResponse response;
  // The request carried the token: its answer is never evicted.
  bool trusted = false;
};

// The pause before polling again after the failures-th poll failure in a row
// (from 1): growing from 10 ms to at most 1 s.
std::chrono::milliseconds pollRetryDelay(unsigned failures);
// Whether the failures-th failure in a row is logged: the first and then at
// each power of two, so a lasting fault leaves a few lines, not a flood.
bool logPollFailure(unsigned failures);

class HttpServer {
 public:
  // Runs on the loop thread: quick, never blocking.
  using HeadHandler = std::function<HeadDecision(const HttpRequest&)>;
  // Runs on a thread of its own with the whole request.
  using CallHandler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(HttpLimits limits, EventHub& hub, HeadHandler head, CallHandler call);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port); returns the port. Throws
  // core::Error when it cannot.
  int bind(int port);
  void start();
  // Closes every connection and waits for the calls in progress.
  void stop();

  // Open connections, for tests.
  size_t connections() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class State {
    kHead,    // waiting for a request head
    kBody,    // reading an accepted call's body
    kBusy,    // its call runs
    kWrite,   // sending an answer
    kStream,  // an event stream
    kLinger,  // refused and shut down for writing: discarding input until closed
  };
  struct Conn {
    int fd = -1;
    uint32_t peer = 0;
    State state = State::kHead;
    Clock::time_point since;     // began waiting for its request: eviction order
    Clock::time_point deadline;  // kHead, kBody, kWrite: given up then
    Clock::time_point lastSent;  // kStream: when to ping
    std::string in;              // read, not yet used
    std::string out;             // to send, from sent on
    size_t sent = 0;
    bool closeAfter = false;  // close once out is sent
    bool keepAlive = true;    // the client allows another request after this one
    bool eof = false;         // the client sends no more
    bool trusted = false;     // the request being answered carried the token
    size_t discarded = 0;     // kLinger: read and thrown away
    HttpRequest req;          // kBody: the call's request
    size_t bodyLen = 0;
    HttpHeaders extra;  // kBody: headers for the call's answer
    std::shared_ptr<EventHub::Stream> stream;
  };
  struct Done {
    uint64_t conn;
    std::string bytes;
    bool close;
  };

  void loop();
  bool takeFinishedCalls(Clock::time_point now);
  void closeForStop(std::vector<uint64_t>& gone);
  void resumeWaiting(Clock::time_point now);
  void tendOpen(Clock::time_point now, std::vector<uint64_t>& gone);
  Clock::time_point watchList(Clock::time_point now, std::vector<pollfd>& fds,
                              std::vector<uint64_t>& ids);
  void dispatch(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids,
                Clock::time_point now);
  void acceptAll(Clock::time_point now);
  bool evictOldestWaiting(const uint32_t* peer, uint64_t except);
  static bool evictable(const Conn& c);
  static uint32_t clientOf(uint32_t peer);
  Clock::time_point writeDeadline(const Conn& c, Clock::time_point now) const;
  void linger(Conn& c, Clock::time_point now);
  void readable(uint64_t id, Clock::time_point now);
  bool advance(uint64_t id, Conn& c, Clock::time_point now);
  bool onHead(uint64_t id, Conn& c, std::string_view head, Clock::time_point now);
  void answer(Conn& c, const HttpResponse& r, bool close, Clock::time_point now);
  bool startCall(uint64_t id, Conn& c, Clock::time_point now);
  bool flush(uint64_t id, Conn& c, Clock::time_point now);
  void drop(uint64_t id);
  void wake();

  const HttpLimits limits_;
  EventHub& hub_;
  HeadHandler head_;
  CallHandler call_;
  int listen_ = -1;
  int wake_ = -1;
  std::thread thread_;

  // The loop's own, touched by no other thread.
  std::map<uint64_t, Conn> conns_;
  std::map<uint32_t, size_t> perPeer_;     // by clientOf(peer)
  std::map<uint64_t, std::thread> calls_;  // by connection
  std::vector<uint64_t> ready_;            // back to kHead with input already read
  std::string buffer_;
  uint64_t nextID_ = 1;
  size_t streamCount_ = 0;
  Clock::time_point acceptPause_{};
  unsigned pollFailures_ = 0;

  mutable std::mutex mu_;
  std::vector<Done> done_;  // guarded by mu_: finished calls
  bool stopping_ = false;   // guarded by mu_
  size_t open_ = 0;         // guarded by mu_: conns_.size(), for connections()
};

}  // namespace quillstow::shell::web
