// A small HTTP/1.1 server on 127.0.0.1 for the web host, built so that a
// client without the token cannot tie it up. One loop thread does all the
// socket work without ever waiting on a client: it reads request heads and
// bodies under overall deadlines and size limits, limits connections per
// client address and in total, answers what needs no work at once, writes
// responses and event streams (which hold no thread). Only a request that
// the host accepts as a call runs, with its body read, on a thread of its
// own, so a call that waits for a page-drawn dialog holds nothing but itself.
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
  size_t maxHead = 16 * 1024;
  // Larger bodies are refused with 413 before any of it is read. The largest
  // real call, acknowledging every listed difference at once, sends about 8
  // bytes an id: this fits a million.
  size_t maxBody = 8 << 20;
  size_t maxConnections = 512;
  size_t maxPerClient = 256;
  size_t maxStreams = 32;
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
};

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
  std::map<uint32_t, size_t> perPeer_;
  std::map<uint64_t, std::thread> calls_;  // by connection
  std::vector<uint64_t> ready_;            // back to kHead with input already read
  std::string buffer_;
  uint64_t nextID_ = 1;
  size_t streamCount_ = 0;
  Clock::time_point acceptPause_{};

  mutable std::mutex mu_;
  std::vector<Done> done_;  // guarded by mu_: finished calls
  bool stopping_ = false;   // guarded by mu_
  size_t open_ = 0;         // guarded by mu_: conns_.size(), for connections()
};

}  // namespace quillstow::shell::web
