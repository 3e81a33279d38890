// The web host over real HTTP on the loopback interface, with a started App
// on a temporary catalogue: the token, Host and Origin rules, no cookies, the
// stream tickets, the status codes, server-sent events, page-drawn dialogs,
// and clients that try to tie the host up without the token (all of them on
// 127.0.0.1, bounded in number and time).
#include "shell/web/web_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../app/app_fixture.h"
#include "app/applog.h"
#include "catalog/media.h"
#include "shell/web/log_endpoint.h"

// Debian's HTTP library is a shared library built without ThreadSanitizer:
// its own accesses are seen only through the memcpy and memcmp interceptors
// while its locking is not, which reports races between its worker threads
// on its own buffers. Accesses from inside it are not ours to judge here.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer finds this function by its name and reads the text as suppression lines, each
  // a type, a colon and a pattern. A build without the sanitizer leaves it uncalled.
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace quillstow::shell::web {
namespace {

using core::Json;
using testing::HasSubstr;

using Ms = std::chrono::milliseconds;

// An open event stream, read on a thread of its own; it ends when the host
// stops.
class Stream {
 public:
  // The constructor returns before the connection is made, so a test calls waitStreams before it
  // emits. The arguments are captured by value because the thread outlives them.
  Stream(int port, httplib::Headers headers, std::string path = "/api/events") {
    thread_ = std::thread([this, port, headers, path] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(std::chrono::seconds(30));
      // Runs for each piece of the body as it arrives. Returning false ends the request, so stop_
      // takes effect when the next data comes, not at once.
      auto r = cli.Get(path.c_str(), headers, [this](const char* data, size_t n) {
        std::lock_guard l(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard l(mu_);
      // Without an answer r is empty and the status stays 0. ended_ is set either way, which
      // releases the waiters below instead of leaving them to their time-out.
      if (r) status_ = r->status;
      ended_ = true;
      cv_.notify_all();
    });
  }
  // The lock is released before the join, because the reader needs it to finish. On a quiet stream
  // the join lasts until the host ends the stream or the 30 s read time-out passes, which is why
  // tests stop the host before their streams go out of scope.
  ~Stream() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Waits until the text read so far contains what; returns that text.
  std::string waitFor(const std::string& what) {
    // Also returns early when the stream has ended, since nothing more can arrive. After 10 s it
    // returns what there is, and the caller's own check reports the missing text.
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10),
                 [&] { return ended_ || text_.find(what) != std::string::npos; });
    return text_;
  }
  // The status of a stream that ended (0 while it runs or without answer).
  int endStatus() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return ended_; });
    return status_;
  }

 private:
  // Guards the text, the status and both flags, which the reader thread and the test's thread
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// A bare TCP connection to the host, from a chosen loopback address, for
// what an HTTP client library will not send.
class Raw {
 public:
  // rcvbuf: a small receive buffer, for a client that does not read.
  explicit Raw(int port, const char* from = "127.0.0.1", int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive window offered to the other side is settled while
    // the connection is set up.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // One address structure serves twice. For the bind its port is 0, so the system picks a free
    // local port; then the address and port are overwritten with the host's for the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after its number had gone to
  // another connection.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // False once the host has closed the connection.
  bool send(std::string_view text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test program. A partly sent text counts as false too.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrives until the host closes the connection, until is seen, or
  // the time is up.
  std::string read(Ms timeout, std::string_view until = {}) {
    // The end is fixed once, so a host that sends a few bytes now and then cannot stretch the
    // wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string text;
    // An empty until reads up to the close or the time-out. Bytes that arrive in the same piece
    // after the searched text are returned as well; they are not kept for the next read.
    while (until.empty() || text.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // A time-out or a failed poll leaves closed_ as it was, so a quiet connection is not taken
      // for a closed one.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // True when the host closes the connection within timeout.
  bool closesWithin(Ms timeout) {
    // Reads and drops whatever still arrives. It returns as soon as the connection ends, but one
    // that stays open costs the whole timeout, so checks that expect it open use short ones.
    read(timeout);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Fixture joining a started App with a web host on a free loopback port. Tests that need other
// limits call startHost again, which replaces the host, the port and the token, so values copied
// out before that call no longer fit.
class WebHostTest : public testing::Test, public app::AppFixture {
 protected:
  void SetUp() override {
    // The app has to exist first, since startHost passes a reference to it to the host.
    start();
    startHost({});
  }
  // The host refers to the app, so it goes while the app is still there.
  void TearDown() override { host.reset(); }

  void startHost(WebHostOptions options) {
    // Ends the previous host, with its connections, before a new one is built.
    host.reset();
    host = std::make_unique<WebHost>(*app, std::move(options));
    // Port 0 lets the system choose a free port, and bind returns the one chosen, so tests running
    // side by side do not collide.
    port = host->bind(0);
    host->start();
    // The HTTP library builds its static patterns on first use, in code the
    // race detector cannot see; a first request here, before the tests start
    // threads of their own, orders that before every later use.
    httplib::Client warm("127.0.0.1", port);
    ASSERT_TRUE(warm.Get("/"));
  }

  httplib::Headers auth() { return {{"Authorization", "Bearer " + host->token()}}; }
  // Makes a client of its own for each call, so a call that blocks on another thread, such as a
  // waiting dialog, does not hold up the others.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(30));
    return cli.Post(path.c_str(), headers, body, "application/json");
  }
  std::string ticket() {
    auto r = post("/api/ticket", "", auth());
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body)["ticket"].get<std::string>();
  }
  void waitStreams(size_t n) {
    // Polls for up to 1000 times 5 ms, 5 s in all. A stream opens on another thread, and an event
    // emitted before the host has registered it could miss it.
    for (int i = 0; i < 1000 && host->events().streams() < n; ++i)
      std::this_thread::sleep_for(Ms(5));
    ASSERT_GE(host->events().streams(), n);
  }
  void waitConnections(size_t n) {
    // A client's connect can return while the connection still waits to be accepted, so the host's
    // own count is polled.
    for (int i = 0; i < 1000 && host->connections() < n; ++i)
      std::this_thread::sleep_for(Ms(5));
    ASSERT_GE(host->connections(), n);
  }
  std::string head(const std::string& requestLine, const std::string& extra = "") {
    // The extra lines bring their own line ends, and the last "\r\n" adds the blank line that ends
    // the head. A body can be appended to the result.
    return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
  // The milliseconds an authorised call takes to answer.
  int64_t timedCall() {
    // The clock starts before the connection is made, so time spent waiting for a place among the
    // host's connections counts too.
    auto t0 = std::chrono::steady_clock::now();
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(10));
    cli.set_read_timeout(std::chrono::seconds(10));
    auto r = cli.Post("/api/call/AppInfo", auth(), "[]", "application/json");
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
  }

  std::unique_ptr<WebHost> host;
  int port = 0;
};

TEST_F(WebHostTest, UrlCarriesAFreshTokenInItsFragment) {
  EXPECT_TRUE(
      std::regex_match(host->url(), std::regex(R"(http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})")));
  EXPECT_EQ(host->url(), "http://127.0.0.1:" + std::to_string(port) + "/#token=" + host->token());
  EXPECT_NE(newToken(), newToken());
  EXPECT_TRUE(looksLikeToken(newToken()));
  // The first refusal has one digit too few; the next has the right length but ends in G, which is
  // not a lower-case hex digit.
  EXPECT_FALSE(looksLikeToken(newToken().substr(1)));
  EXPECT_FALSE(looksLikeToken(std::string(63, 'a') + "G"));

  // A token handed over (the update restart) is the one required.
  const std::string kept = newToken();
  WebHostOptions handed;
  handed.token = kept;
  startHost(handed);
  EXPECT_EQ(host->token(), kept);
  // auth() reads the token from the host in use, which is now the one handed over.
  EXPECT_EQ(post("/api/call/AppInfo", "[]", auth())->status, 200);
}

TEST_F(WebHostTest, ApiNeedsTheToken) {
  // The right length and alphabet but the wrong value, so a check of the shape alone would not
  // pass this test.
  const std::string bad(64, '0');
  const httplib::Headers refused[] = {
      {},
      {{"Authorization", "Bearer " + bad}},
      {{"Authorization", "Bearer " + host->token().substr(1)}},
      {{"Authorization", host->token()}},
      // The cookie of earlier versions no longer opens anything.
      {{"Cookie", "quillstow_token=" + host->token()}},
  };
  for (const auto& h : refused) {
    auto r = post("/api/call/AppInfo", "[]", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    httplib::Client cli("127.0.0.1", port);
    auto ev = cli.Get("/api/events", h);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, 401);
    // An unknown path under /api/ gives 401 as well, not 404, so a client without the token cannot
    // tell which paths exist.
    EXPECT_EQ(cli.Get("/api/anything", h)->status, 401);
    EXPECT_EQ(post("/api/ticket", "", h)->status, 401);
  }
  // The page's own files need no token.
  httplib::Client cli("127.0.0.1", port);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("<title>Quillstow</title>"));
  // Outside /api/ a missing file is a plain 404, with no token asked for.
  EXPECT_EQ(cli.Get("/no/such/file.js")->status, 404);
}

TEST_F(WebHostTest, NoResponseSetsACookieAndAnOldOneIsCleared) {
  const std::string t = host->token();
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  // One request for each kind of answer: page, missing file, call, ticket, refused stream and
  // refused origin. The cookie rule has to hold for successes and errors alike.
  const Case cases[] = {
      {"GET", "/", {}, 200},
      // Old links carry the token in the query: the page is served as is and
      // takes the token out of the address itself.
      {"GET", "/?token=" + t, {}, 200},
      {"GET", "/?token=wrong", {}, 200},
      {"GET", "/missing.js", {}, 404},
      {"POST", "/api/call/AppInfo", auth(), 200},
      {"POST", "/api/call/AppInfo", {}, 401},
      {"POST", "/api/call/NoSuchThing", auth(), 404},
      {"POST", "/api/ticket", auth(), 200},
      {"GET", "/api/events", {}, 401},
      {"POST",
       "/api/call/AppInfo",
       {{"Authorization", "Bearer " + t}, {"Origin", "http://x"}},
       403},
  };
  for (bool oldCookie : {false, true}) {
    for (const Case& c : cases) {
      httplib::Headers h = c.headers;
      // Another cookie stands before the old one, so the host has to find it by name within the
      // list.
      if (oldCookie) h.emplace("Cookie", "theme=dark; quillstow_token=" + t);
      httplib::Client cli("127.0.0.1", port);
      auto r = c.method == "GET" ? cli.Get(c.path.c_str(), h)
                                 : cli.Post(c.path.c_str(), h, "[]", "application/json");
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
      auto cookies = r->get_header_value_count("Set-Cookie");
      if (!oldCookie) {
        EXPECT_EQ(cookies, 0u) << c.path;
      } else {
        ASSERT_EQ(cookies, 1u) << c.path;
        // An empty value with Max-Age=0 makes the browser drop its cookie. The path has to be the
        // one the cookie was stored with, or the browser would keep the old one.
        EXPECT_EQ(r->get_header_value("Set-Cookie"),
                  "quillstow_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      }
      // No answer may repeat the token, not even for the address that carries it in its query.
      EXPECT_THAT(r->body, testing::Not(HasSubstr(t))) << c.path;
    }
  }
}

TEST_F(WebHostTest, StreamTicketWorksOnceAndExpires) {
  // Tickets age on a clock of the test's own, so the first is fresh however
  // slowly the machine runs, and the late one expires when the test says.
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);
  WebHostOptions quick;
  quick.ticketLifetime = Ms(300);
  // The lambda holds its own share of the counter, so the counter lasts as long as the host's
  // clock. It is atomic because the host may read it on its threads while the test moves it.
  quick.clock = [ahead] { return std::chrono::steady_clock::now() + Ms(ahead->load()); };
  startHost(quick);
  auto openStream = [&](const std::string& ticket) {
    // Returned on the heap so that the connection, and with it the stream, stays open after the
    // lambda ends.
    auto r = std::make_unique<Raw>(port);
    r->send(head("GET /api/events?ticket=" + ticket + " HTTP/1.1"));
    return r;
  };
  const std::string t = ticket();
  EXPECT_TRUE(looksLikeToken(t));
  EXPECT_NE(t, ticket());
  auto first = openStream(t);
  // Reading up to the stream's opening comment line takes the head out of the way, so the next
  // read can be compared with the event text exactly.
  EXPECT_THAT(first->read(std::chrono::seconds(5), ": connected\n\n"),
              testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));
  app->bridge().emit("test:event", Json{{"n", 1}});
  EXPECT_EQ(first->read(std::chrono::seconds(5), "\n\n"), "event: test:event\ndata: {\"n\":1}\n\n");

  auto refused = [&](const std::string& ticket) {
    // The closing brace ends the JSON error body, so the read stops there. rfind with position 0
    // tests for a prefix.
    return openStream(ticket)->read(std::chrono::seconds(5), "}").rfind("HTTP/1.1 401 ", 0) == 0;
  };
  // The clock has not been moved yet and the first stream is still open, so this refusal comes
  // from the ticket having been used.
  EXPECT_TRUE(refused(t)) << "used";
  const std::string late = ticket();
  *ahead += 300;
  // This ticket was issued before the clock moved on by 300 ms, so its age is at least the
  // lifetime of 300 ms.
  EXPECT_TRUE(refused(late)) << "expired";
  EXPECT_TRUE(refused(host->token())) << "the token is no ticket";
  EXPECT_TRUE(refused("")) << "none";
  // Nor is a ticket a token.
  EXPECT_EQ(post("/api/call/AppInfo", "[]", {{"Authorization", "Bearer " + ticket()}})->status,
            401);
}

TEST_F(WebHostTest, ForeignHostOrOriginIsForbidden) {
  const std::string p = std::to_string(port);
  struct Case {
    httplib::Headers extra;
    int want;
  };
  const Case cases[] = {
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + p + ".evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Origin", "http://localhost:" + p}}, 200},
  };
  for (const Case& c : cases) {
    httplib::Headers h = auth();
    // A Host given here stands in for the one the client library would otherwise fill in itself.
    h.insert(c.extra.begin(), c.extra.end());
    auto r = post("/api/call/AppInfo", "[]", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << c.extra.begin()->first << ": " << c.extra.begin()->second;
    // Without this header a browser does not let a page from another origin read the answer.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(WebHostTest, CallsAnswerWithResultOrError) {
  auto ok = post("/api/call/AppInfo", "[]", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["version"], "1.0.0-beta.6");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  // 5 names no running backup here. Cancelling it is not an error, and a call without a result
  // answers with the JSON text null.
  auto none = post("/api/call/CancelBackup", "[5]", auth());
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "null");

  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string error;
  };
  // Nothing creates this folder, so the call gets through to the operation and fails there, with
  // the path in its message.
  const std::string card = (volumes / "Gone").string();
  const Case cases[] = {
      {"/api/call/NoSuchThing", "[]", 404, "unknown operation \"NoSuchThing\""},
      {"/api/call/InspectCard", "[1, \"" + card + "\"]", 400,
       "card at " + card + " is no longer inserted"},
      {"/api/call/AppInfo", "[1]", 400, "expected 0 arguments, got 1"},
      {"/api/call/AppInfo", "{}", 400, "arguments must be a JSON array"},
  };
  for (const Case& c : cases) {
    auto r = post(c.path, c.body, auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    // The whole object is compared, so the body holds the error text and no other key.
    EXPECT_EQ(Json::parse(r->body), (Json{{"error", c.error}})) << c.path;
  }
  // The array is cut off, so parsing fails. The details after "invalid JSON" are left unchecked.
  auto bad = post("/api/call/AppInfo", "[1,", auth());
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(Json::parse(bad->body)["error"].get<std::string>(), HasSubstr("invalid JSON"));
}

TEST_F(WebHostTest, EventsReachEveryStreamInOrder) {
  Stream a(port, auth());
  Stream b(port, auth());
  waitStreams(2);
  for (int i = 1; i <= 3; ++i)
    app->bridge().emit("test:event", Json{{"n", i}, {"html", "<b>"}});
  app->bridge().emit("data:changed", nullptr);
  const std::string want =
      "event: test:event\ndata: {\"n\":1,\"html\":\"\\u003cb\\u003e\"}\n\n"
      "event: test:event\ndata: {\"n\":2,\"html\":\"\\u003cb\\u003e\"}\n\n"
      "event: test:event\ndata: {\"n\":3,\"html\":\"\\u003cb\\u003e\"}\n\n"
      "event: data:changed\ndata: null\n\n";
  for (Stream* s : {&a, &b}) {
    // Waits for the last event emitted; once that has come, the three before it should be in the
    // text too.
    std::string text = s->waitFor("data:changed\ndata: null\n\n");
    EXPECT_THAT(text, HasSubstr(want));
  }
  host->stop();  // ends the streams
}

TEST_F(WebHostTest, PageDrawnDialogFirstAnswerWins) {
  Stream s(port, auth());
  waitStreams(1);
  // ChooseFolder does not return until the dialog is answered, so it needs a thread of its own
  // while this one plays the page.
  auto chosen = std::async(std::launch::async, [&] {
    auto r = post("/api/call/ChooseFolder", "[]", auth());
    return r ? r->body : std::string("no answer");
  });
  std::string text = s.waitFor("event: dialog:request\n");
  std::smatch m;
  // The dot does not match a line end, so the group takes just the JSON on the data line.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("event: dialog:request\ndata: (.*)\n")));
  Json req = Json::parse(m[1].str());
  EXPECT_EQ(req["kind"], "folder");
  EXPECT_EQ(req["title"], "Choose a backup folder");
  EXPECT_EQ(req["startDir"], volumes.string());
  const std::string id = std::to_string(req["id"].get<int64_t>());
  EXPECT_EQ(post("/api/call/AnswerDialog", "[" + id + ", \"/media/first\"]", auth())->status, 200);
  // A late answer is not an error for its sender, as two pages may show the same dialog; it has no
  // effect on the result.
  EXPECT_EQ(post("/api/call/AnswerDialog", "[" + id + ", \"/media/second\"]", auth())->status, 200);
  // The body is JSON, so the chosen path comes back inside quotes.
  EXPECT_EQ(chosen.get(), "\"/media/first\"");
  // The closing event names the dialog by its id, so another page showing it knows which one to
  // take down.
  EXPECT_THAT(s.waitFor("event: dialog:closed\n"),
              HasSubstr("event: dialog:closed\ndata: {\"id\":" + id));
  host->stop();
}

TEST_F(WebHostTest, MalformedRequestsAreRefusedAndClosed) {
  const std::string bearer = "Authorization: Bearer " + host->token() + "\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  // The cases cover header syntax, the request line, the method, body lengths, repeated headers
  // and the size of the head. A chunked body gets 411 because a Content-Length is required. A
  // repeated Content-Length is refused even when both copies agree, and header names are compared
  // without regard to case.
  const Case cases[] = {
      {head("GET / HTTP/1.1", "No colon here\r\n"), "400"},
      {head("GET / HTTP/1.1", " Folded: line\r\n"), "400"},
      {head("GET / HTTP/1.1", "Name : blank before the colon\r\n"), "400"},
      {head("GET /%zz HTTP/1.1"), "400"},
      {head("GET /%00 HTTP/1.1"), "400"},
      {head("GET  / HTTP/1.1"), "400"},
      {head("GET http://127.0.0.1/ HTTP/1.1"), "400"},
      {head("GET / HTTP/2.0"), "505"},
      {head("DELETE / HTTP/1.1"), "405"},
      {head("POST /api/call/AppInfo HTTP/1.1", bearer + "Transfer-Encoding: chunked\r\n"), "411"},
      {head("POST /api/call/AppInfo HTTP/1.1",
            bearer + "Content-Length: 2\r\nContent-Length: 3\r\n"),
       "400"},
      {head("POST /api/call/AppInfo HTTP/1.1", bearer + "Content-Length: -1\r\n"), "400"},
      // Two copies of a header that decides where, how much or who.
      {head("GET / HTTP/1.1", "Host: evil\r\n"), "400"},
      {head("GET / HTTP/1.1", "host: 127.0.0.1:" + std::to_string(port) + "\r\n"), "400"},
      {head("POST /api/call/AppInfo HTTP/1.1",
            bearer + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n[]"),
       "400"},
      {head("POST /api/call/AppInfo HTTP/1.1", bearer + bearer), "400"},
      {head("POST /api/call/AppInfo HTTP/1.1", bearer + "Authorization: Bearer x\r\n"), "400"},
      {head("GET / HTTP/1.1", "X-Big: " + std::string(17000, 'a') + "\r\n"), "431"},
      {head("GET /api/call/AppInfo HTTP/1.1", bearer), "405"},
  };
  for (const Case& c : cases) {
    Raw r(port);
    r.send(c.request);
    std::string answer = r.read(std::chrono::seconds(5), "}");
    // "HTTP/1.1 " takes 9 characters and the code 3, so the first 12 hold both.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 60);
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"error\":")) << c.request.substr(0, 60);
    // What cannot be read safely ends the connection; a well-formed refusal
    // leaves it open for the next request.
    EXPECT_EQ(r.closesWithin(Ms(c.status == "405" ? 50 : 1000)), c.status != "405")
        << c.request.substr(0, 60);
  }
}

TEST_F(WebHostTest, OneConnectionCarriesRequestsInTurn) {
  const std::string bearer = "Authorization: Bearer " + host->token() + "\r\n";
  Raw r(port);
  // Two requests sent at once, the first with a body: answered in order.
  r.send(head("POST /api/call/CancelBackup HTTP/1.1", bearer + "Content-Length: 3\r\n") + "[5]" +
         head("GET /missing HTTP/1.1"));
  std::string both = r.read(std::chrono::seconds(5), "not found");
  // The whole text must match, so the second status line follows directly on the 4-byte body
  // "null". The first body "[5]" was therefore taken as exactly 3 bytes, and the GET behind it was
  // read as the next request.
  EXPECT_THAT(both, testing::MatchesRegex("HTTP/1.1 200 OK\r\n.*\r\n\r\nnull"
                                          "HTTP/1.1 404 Not Found\r\n.*\r\n\r\nnot found"));
  // A client that waits for permission to send its body gets it.
  r.send(head("POST /api/call/AppInfo HTTP/1.1",
              bearer + "Content-Length: 2\r\nExpect: 100-continue\r\n"));
  // This arrives while the body is still unsent, and the final answer follows after "[]" is sent.
  EXPECT_EQ(r.read(std::chrono::seconds(5), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  r.send("[]");
  EXPECT_THAT(r.read(std::chrono::seconds(5), "}"), HasSubstr("\"version\""));
  // HTTP/1.0 and "Connection: close" end the connection after the answer.
  r.send(head("GET / HTTP/1.1", "Connection: close\r\n"));
  EXPECT_THAT(r.read(std::chrono::seconds(5)), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(r.closesWithin(Ms(1000)));
  Raw old(port);
  old.send(head("GET / HTTP/1.0"));
  // An HTTP/1.0 client that asks for nothing is treated as if it had sent "Connection: close".
  EXPECT_THAT(old.read(std::chrono::seconds(5)), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(old.closesWithin(Ms(1000)));
}

TEST_F(WebHostTest, SlowHeadersOpenStreamsAndWaitingDialogsLeaveCallsAnswering) {
  // As many event streams as the host allows, a call waiting for a page
  // dialog, and 200 clients without the token sending a header line now and
  // then, as one would to hold every request worker.
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < HttpLimits{}.maxStreams; ++i)
    streams.push_back(std::make_unique<Stream>(port, auth()));
  // The places for streams must be full before the rest begins, or the extra stream further down
  // might still get one.
  waitStreams(HttpLimits{}.maxStreams);
  auto chosen = std::async(std::launch::async, [&] {
    auto r = post("/api/call/ChooseFolder", "[]", auth());
    return r ? r->body : std::string("no answer");
  });
  std::string text = streams[0]->waitFor("event: dialog:request\n");
  std::smatch m;
  // m points into text, so text has to stay unchanged until m[1] is used for the answer near the
  // end.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("id":(\d+))re")));

  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 200; ++i) {
    // The request line is sent without the blank line that ends a head, so the host keeps waiting
    // for more from these connections.
    slow.push_back(std::make_unique<Raw>(port));
    slow.back()->send("GET / HTTP/1.1\r\n");
  }
  waitConnections(200 + streams.size());
  // Twice, another header line goes out from the slow clients and then a call is timed. A host
  // that gave a worker to each unfinished head would fail the one-second bound.
  for (int round = 0; round < 2; ++round) {
    for (auto& r : slow)
      r->send("X-Slow: " + std::to_string(round) + "\r\n");
    EXPECT_LT(timedCall(), 1000);
  }
  Stream oneTooMany(port, auth());
  // One stream beyond the limit is turned away with 503 and ended, not queued. The call after it
  // shows that the refusal held nothing up.
  EXPECT_EQ(oneTooMany.endStatus(), 503);
  EXPECT_LT(timedCall(), 1000);

  EXPECT_EQ(post("/api/call/AnswerDialog", "[" + m[1].str() + ", \"/media/x\"]", auth())->status,
            200);
  // The dialog call was waiting through all of this and still gets its answer.
  EXPECT_EQ(chosen.get(), "\"/media/x\"");
  host->stop();
}

TEST_F(WebHostTest, ARequestHeadHasAnOverallDeadline) {
  WebHostOptions o;
  o.limits.headTimeout = Ms(300);
  startHost(o);
  // Two ways to stall: this client sends nothing, the next one a line every 50 ms or so.
  Raw idle(port);
  Raw dripping(port);
  dripping.send("GET / HTTP/1.1\r\n");
  // Each line comes well within any per-read time-out; the head as a whole
  // does not.
  auto t0 = std::chrono::steady_clock::now();
  std::string seen;
  // Without a deadline the 40 rounds of 50 ms would take about 2 s. With one, send fails once the
  // host has closed the connection, and the loop stops.
  for (int i = 0; i < 40 && dripping.send("X-Drip: " + std::to_string(i) + "\r\n"); ++i) {
    // Also the pause between lines, and it collects the 408, which would otherwise be lost when
    // the connection ends.
    seen += dripping.read(Ms(50));
  }
  auto took = std::chrono::steady_clock::now() - t0;
  // The deadline is 300 ms. The bound of 1 s leaves room for a slow machine yet stays below the 2
  // s of a full loop.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_THAT(seen, testing::StartsWith("HTTP/1.1 408 "));
  EXPECT_TRUE(idle.closesWithin(Ms(1000)));
  EXPECT_LT(timedCall(), 1000);
}

TEST_F(WebHostTest, ConnectionLimitsMakeRoomFromClientsStillWaiting) {
  WebHostOptions o;
  o.limits.maxConnections = 8;
  // With 4 places for one client and 8 in all, the per-client limit is the one reached in this
  // half.
  o.limits.maxPerClient = 4;
  startHost(o);
  std::vector<std::unique_ptr<Raw>> a;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.3"};
  for (const char* f : from)
    a.push_back(std::make_unique<Raw>(port, f));
  // Every loopback address is one client: the fifth, from any of them,
  // takes the place of the first.
  EXPECT_TRUE(a[0]->closesWithin(Ms(1000)));
  // Of the five connections a[0] is gone, so a[1] to a[4] hold the four places.
  waitConnections(4);
  // An authorised call still gets in, in place of the client that has
  // waited longest.
  EXPECT_LT(timedCall(), 1000);
  // The call took the place of a[1], now the oldest still waiting; a[2] to a[4] are left alone.
  EXPECT_TRUE(a[1]->closesWithin(Ms(1000)));
  for (size_t i = 2; i < a.size(); ++i)
    EXPECT_FALSE(a[i]->closesWithin(Ms(10))) << i;
  EXPECT_LE(host->connections(), 4u);

  // Connections at work are never taken: with every place holding a
  // stream, a new connection waits until one closes.
  o.limits.maxConnections = 4;
  // Both limits are now 4, so four open streams fill the host by either count.
  o.limits.maxPerClient = 4;
  startHost(o);
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<Raw>(port));
    streams.back()->send(
        head("GET /api/events HTTP/1.1", "Authorization: Bearer " + host->token() + "\r\n"));
  }
  waitStreams(4);
  auto late = std::async(std::launch::async, [&] { return timedCall(); });
  // Not answered after 300 ms: the call is waiting, and no stream was ended to let it in.
  EXPECT_EQ(late.wait_for(Ms(300)), std::future_status::timeout);
  // Destroying the last Raw closes its stream, which frees the place the waiting call needs.
  streams.pop_back();
  EXPECT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(WebHostTest, OversizedBodiesAreRefusedUnread) {
  // The host from SetUp runs with the default limits, so the default body limit is the one that
  // applies.
  const size_t limit = HttpLimits{}.maxBody;
  // Only the head is sent: the answer comes without waiting for the body.
  for (const std::string& who :
       {"Authorization: Bearer " + host->token() + "\r\n", std::string()}) {
    // Runs once with the token and once without. Both get 413, so the announced size decides
    // before the token does.
    Raw r(port);
    r.send(head("POST /api/call/AppInfo HTTP/1.1",
                who + "Content-Length: " + std::to_string(limit + 1) + "\r\n"));
    std::string answer = r.read(std::chrono::seconds(5));
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(answer, HasSubstr("request body too large"));
    EXPECT_TRUE(r.closesWithin(Ms(1000)));
  }
  Raw huge(port);
  // The number does not fit in 64 bits. It has to count as too large; wrapped round, it could pass
  // for a small length.
  huge.send(head("POST /api/call/AppInfo HTTP/1.1", "Content-Length: 99999999999999999999999\r\n"));
  EXPECT_THAT(huge.read(std::chrono::seconds(5)), testing::StartsWith("HTTP/1.1 413 "));

  // A body of the limit is read and reaches the operation (a small limit
  // here, for speed).
  WebHostOptions small;
  small.limits.maxBody = 64 * 1024;
  startHost(small);
  // The bracket and quote at either end take 4 bytes, so the body is 65532 + 4 = 65536 bytes,
  // exactly the limit.
  std::string body = "[\"" + std::string(small.limits.maxBody - 4, 'x') + "\"]";
  auto r = post("/api/call/AppInfo", body, auth());
  ASSERT_TRUE(r);
  // This error comes from the argument count, so the body was read and parsed in full before the
  // call was refused.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["error"], "expected 0 arguments, got 1");
  Raw over(port);
  // 65537 is one byte over the limit of 65536.
  over.send(head("POST /api/call/AppInfo HTTP/1.1", "Content-Length: 65537\r\n"));
  EXPECT_THAT(over.read(std::chrono::seconds(5)), testing::StartsWith("HTTP/1.1 413 "));
}

TEST_F(WebHostTest, RefusalsReachClientsStillSending) {
  // Closing on unread input would reset the connection and lose the answer.
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // One byte more than this is announced and really sent in the first case, so the refusal meets a
  // client still busy writing.
  const size_t limit = HttpLimits{}.maxBody;
  const Case cases[] = {
      {"a head and an 8 MB body",
       head("POST /api/call/AppInfo HTTP/1.1",
            "Content-Length: " + std::to_string(limit + 1) + "\r\n") +
           std::string(limit + 1, 'x'),
       "413"},
      {"a 20 KB head", head("GET / HTTP/1.1", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"),
       "431"},
      {"a body sent to a page file",
       head("GET / HTTP/1.1", "Content-Length: 1000000\r\n") + std::string(1000000, 'y'), "200"},
  };
  for (const Case& c : cases) {
    // As a simple client does: all of it sent, then the answer read.
    Raw r(port);
    // send blocks until the system has taken all the bytes, so for a large body the host has to go
    // on reading after it has decided on its answer.
    EXPECT_TRUE(r.send(c.request)) << c.name;
    std::string answer = r.read(std::chrono::seconds(10), "\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.name;
    // Even the 200 ends in a close here, as the page request came with a body it has no use for.
    EXPECT_TRUE(r.closesWithin(std::chrono::seconds(10))) << c.name;
  }
}

TEST_F(WebHostTest, ClientsThatDoNotReadThePageLeaveCallsAnswering) {
  std::string script;
  for (const Asset& a : allAssets())
    if (hasContentHash(a.path) && a.path.ends_with(".js")) script = std::string(a.path);
  if (script.empty()) GTEST_SKIP() << "the embedded page has no hashed script";

  // 300 clients without the token ask for the script and never read it,
  // more than one client may hold; an authorised client calls every 100 ms.
  // A small send buffer keeps the answers waiting in the host, as a larger
  // script would.
  WebHostOptions o;
  o.limits.sendBuffer = 64 * 1024;
  startHost(o);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 300; ++i) {
    // The 4096-byte receive buffer fills at once, so the rest of the answer has to wait on the
    // host's side.
    idle.push_back(std::make_unique<Raw>(port, "127.0.0.1", 4096));
    idle.back()->send(head("GET /" + script + " HTTP/1.1"));
  }
  // These connections all come from one address, so no more than the per-client limit are held at
  // a time; waiting for 300 would fail.
  waitConnections(HttpLimits{}.maxPerClient);
  int64_t worst = 0;
  for (int i = 0; i < 30; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    worst = std::max(worst, timedCall());
    // Starts the calls 100 ms apart, counted from the start of the last. A call slower than that
    // is followed by the next at once. The 30 rounds take about 3 s or more.
    std::this_thread::sleep_until(t0 + Ms(100));
  }
  std::printf("slowest authorised call among 300 clients not reading: %lld ms\n",
              static_cast<long long>(worst));
  RecordProperty("slowest_call_ms", std::to_string(worst));
  // Generous: only a call locked out for good would take this long.
  EXPECT_LT(worst, 5000);

  // And their answers are given up soon after.
  for (int i = 0; i < 3000 && host->connections() > 1; ++i)
    std::this_thread::sleep_for(Ms(5));
  // The wait above lasts up to 3000 times 5 ms, 15 s, for the unread answers to be given up.
  EXPECT_LE(host->connections(), 1u);
}

// ---- the server's own rules ----

TEST(PollRetry, WaitsLongerEachTimeAndLogsSparingly) {
  // The delay starts at 10 ms and doubles: the 7th failure gives 10 times 64 = 640. The 8th would
  // give 1280 and is cut to 1000. The 100th checks that a long run of failures stays at that limit
  // and does not overflow.
  const std::pair<unsigned, int64_t> delays[] = {{1, 10},   {2, 20},   {3, 40},    {7, 640},
                                                 {8, 1000}, {9, 1000}, {100, 1000}};
  for (auto [failures, ms] : delays)
    EXPECT_EQ(pollRetryDelay(failures).count(), ms) << failures;
  std::vector<unsigned> logged;
  for (unsigned f = 1; f <= 100; ++f)
    if (logPollFailure(f)) logged.push_back(f);
  // The powers of two up to 100, so a hundred failures in a row leave seven log lines.
  EXPECT_THAT(logged, testing::ElementsAre(1, 2, 4, 8, 16, 32, 64));
}

TEST(HttpServerCalls, BeyondTheCapACallIsAskedToRetry) {
  // The hub, the mutex, the condition and the flags are declared before the server, so they
  // outlive it and the handlers that use them.
  EventHub hub;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = true;  // for the first call, which only warms the library up
  HttpLimits limits;
  limits.maxCalls = 2;
  HttpServer server(
      limits, hub,
      [](const HttpRequest&) {
        // Runs on the request's head and lets each request through as a call, so the cap on calls
        // is the one thing under test.
        HeadDecision d;
        d.kind = HeadDecision::kCall;
        d.trusted = true;
        return d;
      },
      [&](const HttpRequest&) {
        std::unique_lock l(mu);
        // Counted under the mutex and announced, so the test can tell when both calls are inside.
        // The handler then keeps its place until release is set.
        ++running;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return jsonResponse(200, Json{{"ok", true}});
      });
  const int port = server.bind(0);
  server.start();
  auto callOnce = [&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(30));
    return cli.Post("/call", "[]", "application/json");
  };
  // The HTTP library builds its static patterns on first use, in code the
  // race detector cannot see: a first call before the threads orders that.
  ASSERT_TRUE(callOnce());
  {
    std::lock_guard l(mu);
    // The warm-up call has already raised this to 1. Without the reset a single call would bring
    // it to 2 and the wait below would end too early.
    running = 0;
    release = false;
  }
  auto first = std::async(std::launch::async, callOnce);
  auto second = std::async(std::launch::async, callOnce);
  {
    std::unique_lock l(mu);
    // Both places must be taken before the third call goes out, or that call might get one of
    // them.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return running == 2; }));
  }
  // Made on the test's own thread: beyond the cap the answer has to come at once, while the two
  // others are still held.
  auto third = callOnce();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->get_header_value("Retry-After"), "1");
  {
    std::lock_guard l(mu);
    // Changed under the mutex, so a handler between its check and its sleep cannot miss the
    // wake-up.
    release = true;
  }
  cv.notify_all();
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto after = callOnce();
  ASSERT_TRUE(after);
  // The finished calls have given their places back, so the server takes calls again.
  EXPECT_EQ(after->status, 200);
  server.stop();
}

// ---- the page's files ----

// A response read off a bare connection: the library would undo gzip.
struct RawResponse {
  // Stays 0 when no complete head was received.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Asks for the connection to be closed, so the body is simply what follows the head up to the end
// of the stream and no length has to be worked out. An Accept-Encoding header is sent just when
// the caller passes one in extra.
RawResponse rawGet(int port, const std::string& path, const std::string& extra = "") {
  Raw c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "Connection: close\r\n\r\n");
  std::string text = c.read(Ms(10000));
  RawResponse r;
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = text.substr(end + 4);
  std::istringstream head(text.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The code starts after the 9 characters of "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline removes the line feed but leaves the carriage return, which would otherwise end up
    // in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    // Skips the colon and the blank after it: "Cache-Control: no-cache" is kept as "cache-control"
    // with the value "no-cache". A repeated header keeps its last value.
    r.headers[name] = line.substr(colon + 2);
  }
  return r;
}

std::string gunzip(const std::string& z) {
  z_stream s{};
  // 15 is zlib's largest window, and adding 16 makes it expect the gzip header and trailer, not
  // its own format.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  // zlib's input pointer is not const by default, though inflate does not write through it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  // Goes on while there is progress. A complete stream ends with Z_STREAM_END; input that is
  // damaged or cut short ends the loop with another code, which the check after it reports.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    // avail_out is the unused part of the buffer, so the difference is what this round produced.
    out.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(StaticFiles, HashedNamesAndAcceptedEncodings) {
  // Names that count as hashed: eight characters after a hyphen, before the extension. The hash
  // may itself contain a hyphen or an underscore, as in "Dq_1-x2Z", and the path may begin with a
  // slash.
  for (const char* p : {"assets/index-BxZ3k9aQ.js", "/assets/index-Dq_1-x2Z.css",
                        "assets/vendor.react-a1b2c3d4.js"}) {
    EXPECT_TRUE(hasContentHash(p)) << p;
  }
  // Near misses: no hash, a short word after the hyphen, a file outside assets/, a character that
  // is not allowed in the hash, and nothing before the hyphen. Caching one of these for good could
  // leave a browser with an old file.
  for (const char* p : {"index.html", "assets/index.js", "assets/logo-small.svg",
                        "favicon-BxZ3k9aQ.ico", "assets/x-BxZ3k9a!.js", "assets/-BxZ3k9aQ.js"}) {
    EXPECT_FALSE(hasContentHash(p)) << p;
  }
  // Case, blanks around the name and the old name x-gzip make no difference, and a weight above 0
  // accepts.
  for (const char* h : {"gzip", "gzip, deflate, br", "br;q=1.0, GZIP;q=0.5", " x-gzip "}) {
    EXPECT_TRUE(acceptsGzip(h)) << h;
  }
  // A weight of 0 is a refusal however many zeros it has, and "gzipx" must not pass as a prefix
  // match.
  for (const char* h : {"", "identity", "br, deflate", "gzip;q=0", "gzip; q=0.000", "gzipx"}) {
    EXPECT_FALSE(acceptsGzip(h)) << h;
  }
  // Longer than the 65536-byte buffer in gunzip, so its loop has to go round more than once.
  const std::string text(100000, 'q');
  EXPECT_EQ(gunzip(gzip(text)), text);
  EXPECT_EQ(gunzip(gzip("")), "");
}

TEST_F(WebHostTest, PageFilesAreCompressedAndCachedByTheirNames) {
  const Asset* index = findAsset("index.html");
  ASSERT_NE(index, nullptr);
  // The build's script, named by its content hash (the small fallback page
  // has none).
  std::string script;
  for (const Asset& a : allAssets())
    if (hasContentHash(a.path) && a.path.ends_with(".js")) script = std::string(a.path);
  if (script.empty()) GTEST_SKIP() << "the embedded page has no hashed script";
  const std::string original(findAsset(script)->data);

  RawResponse first = rawGet(port, "/" + script, "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(first.status, 200);
  // 31536000 seconds are 365 days. Such long caching works because changed content gets a new hash
  // and so a new name.
  EXPECT_EQ(first.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(first.headers["content-encoding"], "gzip");
  // Tells caches that the answer depends on this request header, so a compressed copy is not
  // handed to a client that cannot read it.
  EXPECT_EQ(first.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(first.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_LT(first.body.size(), original.size() / 2);
  EXPECT_EQ(gunzip(first.body), original);
  // Kept: the next load gets the very same bytes.
  EXPECT_EQ(rawGet(port, "/" + script, "Accept-Encoding: gzip\r\n").body, first.body);

  RawResponse plain = rawGet(port, "/" + script);
  // count does not add an entry, as the subscript operator would for a missing name.
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.body, original);
  EXPECT_EQ(rawGet(port, "/" + script, "Accept-Encoding: gzip;q=0\r\n").body, original);

  // The index names the hashed files, so it is asked for again each load.
  RawResponse page = rawGet(port, "/", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  // The index may come compressed or plain; either way the text must be the embedded one.
  const std::string html =
      page.headers["content-encoding"] == "gzip" ? gunzip(page.body) : page.body;
  EXPECT_EQ(html, std::string(index->data));
  EXPECT_THAT(html, HasSubstr(script));
  // A name that looks hashed earns nothing by itself; a file that does not exist is still a 404.
  EXPECT_EQ(rawGet(port, "/assets/missing-BxZ3k9aQ.js").status, 404);
}

// ---- report downloads ----

TEST(AttachmentName, KeepsOnlySafeCharacters) {
  // A quote, a line end, a colon, a blank or a slash each become an underscore, so a name cannot
  // end the quoted value or begin a new header line. Leading dots are dropped: "../../etc/passwd"
  // becomes "_.._etc_passwd". Replacement goes byte by byte, so the two-byte "ê" gives two
  // underscores. A name with nothing left becomes "download".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-06-01_Summer-Party.csv", "2024-06-01_Summer-Party.csv"},
      {"a\"b\r\nContent-Type: x.csv", "a_b__Content-Type__x.csv"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {".hidden.json", "hidden.json"},
      {"Fête été.json", "F__te___t__.json"},
      {"..", "download"},
      {"", "download"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachmentName(c.in), c.want) << c.in;
}

TEST_F(WebHostTest, ReportDownloadNeedsTheTokenAndIsAnAttachment) {
  // The drive and the event are made through the app itself, because the report needs an event
  // that exists.
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent",
                 Json::array({"Summer Party & Co", "2024-06-01", 1, Json::array({loc["id"]})}));
  const std::string id = std::to_string(ev["id"].get<int64_t>());
  const std::string csv = "/api/report?event=" + id + "&format=csv";
  httplib::Client cli("127.0.0.1", port);

  const httplib::Headers refused[] = {
      {},
      {{"Authorization", "Bearer " + std::string(64, '0')}},
      {{"Cookie", "quillstow_token=" + host->token()}},
  };
  for (const auto& h : refused) {
    auto r = cli.Get(csv, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // A refusal must not look like a download, or the browser would save the error as a file.
    EXPECT_FALSE(r->has_header("Content-Disposition"));
  }
  // No token in the address, not even a stream ticket.
  EXPECT_EQ(cli.Get(csv + "&token=" + host->token())->status, 401);
  EXPECT_EQ(cli.Get(csv + "&ticket=" + ticket())->status, 401);

  auto r = cli.Get(csv, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The name is built from the event's date and name, with " & " reduced to a single hyphen.
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"2024-06-01_Summer-Party-Co.csv\"");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // Nothing has been backed up for this event, so the report is just its heading line.
  EXPECT_EQ(r->body, "card,owner,path,size,xxh128\n");

  // The hand-over report, drawn on the paper asked for.
  auto pdf = cli.Get("/api/report?event=" + id + "&format=pdf&paper=letter", auth());
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200) << pdf->body;
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf->get_header_value("Content-Disposition"),
            "attachment; filename=\"2024-06-01_Summer-Party-Co.pdf\"");
  EXPECT_EQ(pdf->body.substr(0, 5), "%PDF-");
  // Looked for, not matched: a failure would print the whole PDF.
  EXPECT_NE(pdf->body.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos);
  auto a4 = cli.Get("/api/report?event=" + id + "&format=pdf&paper=a4", auth());
  ASSERT_TRUE(a4);
  // PDF sizes are in points of 1/72 inch. Letter, 8.5 by 11 inches, is 612 by 792; A4, 210 by 297
  // mm, is 595.276 by 841.89.
  EXPECT_NE(a4->body.find("/MediaBox [ 0 0 595.276 841.89 ]"), std::string::npos);
  // The paper names are compared exactly, so "LETTER" is refused like a size that does not exist.
  for (const char* bad : {"A5", "legal", "LETTER"}) {
    auto u = cli.Get("/api/report?event=" + id + "&format=pdf&paper=" + bad, auth());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 400) << bad;
    EXPECT_THAT(u->body, HasSubstr("the sizes are a4 and letter")) << bad;
  }

  auto j = cli.Get("/api/report?event=" + id + "&format=json", auth());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 200);
  EXPECT_EQ(j->get_header_value("Content-Disposition"),
            "attachment; filename=\"2024-06-01_Summer-Party-Co.json\"");
  EXPECT_THAT(j->body, HasSubstr("Summer Party \\u0026 Co"));
  EXPECT_EQ(Json::parse(j->body)["event"]["name"], "Summer Party & Co");

  EXPECT_EQ(cli.Get("/api/report?event=999&format=csv", auth())->status, 404);
  // These are not valid ids and give 400, while the well-formed 999, which matches no event, gives
  // 404. The last one is too large for a 64-bit integer.
  for (const char* bad : {"", "0", "-1", "1x", "99999999999999999999"}) {
    EXPECT_EQ(cli.Get(std::string("/api/report?format=csv&event=") + bad, auth())->status, 400)
        << bad;
  }
  EXPECT_EQ(post(csv, "", auth())->status, 405);
  for (const char* bad : {"xml", "..%2F..%2Fetc", "CSV"}) {
    auto u = cli.Get("/api/report?event=" + id + "&format=" + bad, auth());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 400) << bad;
    EXPECT_THAT(u->body, HasSubstr("the formats are csv, json and pdf")) << bad;
    EXPECT_FALSE(u->has_header("Content-Disposition")) << bad;
  }
}

TEST_F(WebHostTest, APhotosPreviewIsAJpegBehindTheTokenAndItsCardIsPaged) {
  Json loc = call("UseDrive", Json::array({volume("T7"), "Red"}));
  Json ev = call("CreateEvent", Json::array({"Gala", "2024-06-01", 1, Json::array({loc["id"]})}));
  const int64_t eventID = ev["id"].get<int64_t>();
  store::DB& db = app->service()->catalog().db();
  std::vector<backup::FileMedia> batch;
  {
    // Held in a block of its own, so the connection is given back before RecordMedia and the calls
    // below use the database.
    store::Conn c = db.hold();
    c.exec("INSERT INTO cards (id, fingerprint, first_seen) VALUES (5, 'f', 't')");
    for (int i = 0; i < 3; ++i) {
      c.exec(
          "INSERT INTO files (event_id, card_id, card_label, rel_path, dest_rel, size, mtime) "
          "VALUES (?, 5, 'CARD', ?, ?, 1, 1)",
          eventID, "DCIM/IMG_" + std::to_string(i) + ".JPG", "x" + std::to_string(i));
      const int64_t id = c.lastInsertId();
      // The length 7 is passed because the text contains a NUL, at which a plain C string would
      // stop. The id at the end makes the previews differ, and the third file gets none.
      batch.push_back({id, "Canon", "Canon EOS R5", "0042",
                       "2024-06-01T10:00:0" + std::to_string(i),
                       i == 2 ? "" : std::string("\xFF\xD8jp\0eg", 7) + std::to_string(id)});
    }
  }
  backup::RecordMedia(db, app->ctx(), batch);
  const int64_t first = batch[0].FileID;
  const std::string path = "/api/preview?file=" + std::to_string(first);
  httplib::Client cli("127.0.0.1", port);

  EXPECT_EQ(cli.Get(path)->status, 401);
  EXPECT_EQ(cli.Get(path + "&token=" + host->token())->status, 401);
  auto r = cli.Get(path, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->body, batch[0].Preview) << "the bytes as kept, a NUL among them";
  // private keeps shared caches from storing a picture that is served behind the token; the
  // browser itself may keep it for a while.
  EXPECT_THAT(r->get_header_value("Cache-Control"), HasSubstr("private"));
  EXPECT_THAT(r->get_header_value("Cache-Control"), HasSubstr("max-age="));
  // The third file exists but has no preview, and that is a 404 as well.
  EXPECT_EQ(cli.Get("/api/preview?file=" + std::to_string(batch[2].FileID), auth())->status, 404);
  for (const char* bad : {"", "0", "-1", "1x", "1%20OR%201"})
    EXPECT_EQ(cli.Get(std::string("/api/preview?file=") + bad, auth())->status, 400) << bad;
  EXPECT_EQ(post(path, "", auth())->status, 405);

  // Three files are counted but two previews. The one camera model is listed once, though three
  // files name it, and the capture times run from second 0 to second 2.
  Json sum = call("CardMediaSummary", Json::array({eventID, 5}));
  EXPECT_EQ(sum["files"], 3);
  EXPECT_EQ(sum["previews"], 2);
  EXPECT_EQ(sum["cameras"], Json::array({"Canon EOS R5"}));
  EXPECT_EQ(sum["firstCapture"], "2024-06-01T10:00:00");
  EXPECT_EQ(sum["lastCapture"], "2024-06-01T10:00:02");
  // The strip holds the two files that have a preview and leaves out the third.
  ASSERT_EQ(sum["strip"].size(), 2u);
  EXPECT_EQ(sum["strip"][0]["fileId"], first);

  // A null cursor starts at the beginning, and 2 is the page size, so the three photos need two
  // pages.
  Json page = call("CardPhotos", Json::array({eventID, 5, nullptr, 2}));
  ASSERT_EQ(page["photos"].size(), 2u);
  EXPECT_EQ(page["photos"][0]["name"], "DCIM/IMG_0.JPG");
  // The file rows were inserted without any copy being made, so the event's drive is listed with
  // the status "missing".
  EXPECT_EQ(page["photos"][0]["copies"], Json::parse(R"([{"locationId":)" + loc["id"].dump() +
                                                     R"(,"label":"Red","status":"missing"}])"));
  ASSERT_TRUE(page["next"].is_object());
  // The cursor goes back exactly as it was received; the page does not need to know what is in it.
  Json rest = call("CardPhotos", Json::array({eventID, 5, page["next"], 2}));
  ASSERT_EQ(rest["photos"].size(), 1u);
  EXPECT_EQ(rest["photos"][0]["preview"], false);
  // A null cursor marks the last page, here with the 3 - 2 = 1 photo that was left.
  EXPECT_TRUE(rest["next"].is_null());
  // Page sizes just outside the range at either end, then a cursor without the fields it needs and
  // one that is not an object.
  for (const Json& bad :
       {Json::array({eventID, 5, nullptr, 0}), Json::array({eventID, 5, nullptr, 501}),
        Json::array({eventID, 5, Json{{"key", 1}}, 2}), Json::array({eventID, 5, "after", 2})}) {
    auto u = post("/api/call/CardPhotos", bad.dump(), auth());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 400) << bad.dump();
  }
}

TEST_F(WebHostTest, TheLogIsReadBehindTheTokenAndFollowedAsItGrows) {
  const std::string path = app::logPath();
  // The log's folder may not exist yet. The lines are appended because the running app may have
  // written some of its own, which is also why the check below looks at the end of the text.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::app) << "2026/12/20 10:00:00 first line\nhalf a li"; }
  auto get = [&](const std::string& target, httplib::Headers h) {
    httplib::Client cli("127.0.0.1", port);
    return cli.Get(target.c_str(), h);
  };
  EXPECT_EQ(get("/api/log", {})->status, 401);
  EXPECT_EQ(get("/api/log", {{"Authorization", "Bearer " + std::string(64, 'a')}})->status, 401);

  auto r = get("/api/log", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  Json first = Json::parse(r->body);
  EXPECT_THAT(first["text"].get<std::string>(), testing::EndsWith("first line\n"));
  // The unfinished line is held back, so the offset in next points to the start of "half a li".
  EXPECT_THAT(first["text"].get<std::string>(), testing::Not(HasSubstr("half")));

  { std::ofstream(path, std::ios::app) << "ne\n"; }
  auto next = get("/api/log?from=" + std::to_string(first["next"].get<int64_t>()), auth());
  // Reading on from that offset gives "half a li" and "ne" as one whole line, with nothing lost or
  // repeated.
  EXPECT_EQ(Json::parse(next->body)["text"], "half a line\n");
  httplib::Client cli("127.0.0.1", port);
  EXPECT_EQ(cli.Post("/api/log", auth(), "", "text/plain")->status, 405);
}

TEST(LogChunk, WholeLinesFromAnOffsetOrTheTail) {
  testutil::TempDir dir;
  const std::string path = dir.file("q.log");
  std::string big;
  // Twice the size of the tail, so that reading the tail has to leave something out.
  for (int i = 0; big.size() < 2 * kLogTailBytes; ++i)
    big += "line " + std::to_string(i) + "\n";
  { std::ofstream(path) << big << "unfinished"; }
  // The offset just after the last complete line. The file itself is 10 bytes longer, for the word
  // "unfinished".
  const int64_t whole = static_cast<int64_t>(big.size());

  // A negative offset asks for the tail. It ends at the last complete line, so next is whole
  // although size counts the 10 bytes more.
  LogChunk tail = readLogChunk(path, -1);
  EXPECT_EQ(tail.size, whole + 10);
  EXPECT_EQ(tail.next, whole);
  // May be less than the limit, because the start moves on to the beginning of a line.
  EXPECT_LE(tail.text.size(), static_cast<size_t>(kLogTailBytes));
  EXPECT_EQ(big.substr(static_cast<size_t>(tail.from)), tail.text);
  EXPECT_EQ(big[static_cast<size_t>(tail.from) - 1], '\n') << "starts at a line";

  struct Case {
    int64_t from, wantFrom, wantNext;
  };
  // From 0 a reader gets one chunk. At whole just the unfinished line is left, so the text is
  // empty and the offset stays. whole + 10 is the end of the file. whole + 11 lies beyond it, as
  // after the log was replaced by a shorter one, and the reader gets the tail.
  for (const Case& c :
       {Case{0, 0, kLogChunkBytes}, Case{whole, whole, whole},
        Case{whole + 10, whole + 10, whole + 10}, Case{whole + 11, tail.from, whole}}) {
    LogChunk got = readLogChunk(path, c.from);
    EXPECT_EQ(got.from, c.wantFrom) << c.from;
    // An upper bound, since a chunk is cut back to its last line end.
    EXPECT_LE(got.next, c.wantNext) << c.from;
    EXPECT_TRUE(got.text.empty() || got.text.back() == '\n') << c.from;
  }
  EXPECT_THAT(testutil::errorOf([&] { readLogChunk(dir.file("none.log"), 0); }),
              HasSubstr("none.log: No such file or directory"));
}

TEST(PageDialogs, UnansweredDialogCountsAsCancelled) {
  app::Bridge bridge;
  std::vector<std::string> names;
  std::mutex mu;
  // Takes the place of the pages and keeps just the event names, in the order they were sent.
  bridge.setSink([&](const std::string& n, const Json&) {
    std::lock_guard l(mu);
    names.push_back(n);
  });
  // The time-out of 30 ms keeps the test short, since nobody answers the dialog.
  app::PageDialogs dialogs(bridge, std::chrono::milliseconds(30));
  app::DialogRequest q{"question",
                       "Backups are still running",
                       "",
                       {"Keep running", "Quit"},
                       "Keep running",
                       "Keep running",
                       "",
                       ""};
  // Blocks this thread until the time-out. The empty text stands for a cancelled dialog, so
  // neither button counts as chosen.
  EXPECT_EQ(dialogs.show(core::Context::background(), q), "");
  EXPECT_FALSE(dialogs.answer(1, "Quit")) << "too late";
  // The closing event is sent after a time-out too, so a page does not go on showing a dialog that
  // takes no more answers.
  EXPECT_THAT(names, testing::ElementsAre("dialog:request", "dialog:closed"));
}

}  // namespace
}  // namespace quillstow::shell::web
