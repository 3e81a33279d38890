// The web host over real HTTP on the loopback interface, with a started App
// on a temporary catalogue: the token, Host and Origin rules, the status
// codes, server-sent events and page-drawn dialogs.
#include "shell/web/web_host.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../app/app_fixture.h"

// Debian's HTTP library is a shared library built without ThreadSanitizer:
// its own accesses are seen only through the memcpy and memcmp interceptors
// while its locking is not, which reports races between its worker threads
// on its own buffers. Accesses from inside it are not ours to judge here.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace quillstow::shell::web {
namespace {

using core::Json;
using testing::HasSubstr;

// An open event stream, read on a thread of its own; it ends when the host
// stops.
class Stream {
 public:
  Stream(int port, httplib::Headers headers) {
    thread_ = std::thread([this, port, headers] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(std::chrono::seconds(30));
      cli.Get("/api/events", headers, [this](const char* data, size_t n) {
        std::lock_guard l(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Stream() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Waits until the text read so far contains what; returns that text.
  std::string waitFor(const std::string& what) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10),
                 [&] { return ended_ || text_.find(what) != std::string::npos; });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

class WebHostTest : public testing::Test, public app::AppFixture {
 protected:
  void SetUp() override {
    start();
    host = std::make_unique<WebHost>(*app);
    port = host->bind(0);
    host->start();
    // The HTTP library builds its static patterns on first use, in code the
    // race detector cannot see; a first request here, before the tests start
    // threads of their own, orders that before every later use.
    httplib::Client warm("127.0.0.1", port);
    ASSERT_TRUE(warm.Get("/"));
  }
  void TearDown() override { host.reset(); }

  httplib::Headers auth() { return {{"Authorization", "Bearer " + host->token()}}; }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(30));
    return cli.Post(path.c_str(), headers, body, "application/json");
  }
  void waitStreams(size_t n) {
    for (int i = 0; i < 1000 && host->events().streams() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(host->events().streams(), n);
  }

  std::unique_ptr<WebHost> host;
  int port = 0;
};

TEST_F(WebHostTest, UrlCarriesAFreshToken) {
  EXPECT_TRUE(
      std::regex_match(host->url(), std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})")));
  EXPECT_EQ(host->url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + host->token());
  EXPECT_NE(newToken(), newToken());
}

TEST_F(WebHostTest, ApiNeedsTheToken) {
  const std::string bad(64, '0');
  const httplib::Headers refused[] = {
      {},
      {{"Authorization", "Bearer " + bad}},
      {{"Authorization", "Bearer " + host->token().substr(1)}},
      {{"Cookie", "quillstow_token=" + bad}},
      {{"Cookie", "other=" + host->token()}},
  };
  for (const auto& h : refused) {
    auto r = post("/api/call/AppInfo", "[]", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    httplib::Client cli("127.0.0.1", port);
    auto ev = cli.Get("/api/events", h);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, 401);
    auto other = cli.Get("/api/anything", h);
    EXPECT_EQ(other->status, 401);
  }
  // The page's own files need no token.
  httplib::Client cli("127.0.0.1", port);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("<title>Quillstow</title>"));
  EXPECT_EQ(cli.Get("/no/such/file.js")->status, 404);
}

TEST_F(WebHostTest, VisitingWithTheTokenSetsTheCookie) {
  httplib::Client cli("127.0.0.1", port);
  auto wrong = cli.Get("/?token=nope");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto r = cli.Get(("/?token=" + host->token()).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "quillstow_token=" + host->token() + "; Path=/; HttpOnly; SameSite=Strict");
  auto call = post("/api/call/Actor", "[]",
                   {{"Cookie", "theme=dark; " + cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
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
    h.insert(c.extra.begin(), c.extra.end());
    auto r = post("/api/call/AppInfo", "[]", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << c.extra.begin()->first << ": " << c.extra.begin()->second;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(WebHostTest, CallsAnswerWithResultOrError) {
  auto ok = post("/api/call/AppInfo", "[]", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["version"], "1.0.0-beta.6");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  auto none = post("/api/call/CancelBackup", "[5]", auth());
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "null");

  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string error;
  };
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
    EXPECT_EQ(Json::parse(r->body), (Json{{"error", c.error}})) << c.path;
  }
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
    std::string text = s->waitFor("data:changed\ndata: null\n\n");
    EXPECT_THAT(text, HasSubstr(want));
  }
  host->stop();  // ends the streams
}

TEST_F(WebHostTest, PageDrawnDialogFirstAnswerWins) {
  Stream s(port, auth());
  waitStreams(1);
  auto chosen = std::async(std::launch::async, [&] {
    auto r = post("/api/call/ChooseFolder", "[]", auth());
    return r ? r->body : std::string("no answer");
  });
  std::string text = s.waitFor("event: dialog:request\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("event: dialog:request\ndata: (.*)\n")));
  Json req = Json::parse(m[1].str());
  EXPECT_EQ(req["kind"], "folder");
  EXPECT_EQ(req["title"], "Choose a backup folder");
  EXPECT_EQ(req["startDir"], volumes.string());
  const std::string id = std::to_string(req["id"].get<int64_t>());
  EXPECT_EQ(post("/api/call/AnswerDialog", "[" + id + ", \"/media/first\"]", auth())->status, 200);
  EXPECT_EQ(post("/api/call/AnswerDialog", "[" + id + ", \"/media/second\"]", auth())->status, 200);
  EXPECT_EQ(chosen.get(), "\"/media/first\"");
  EXPECT_THAT(s.waitFor("event: dialog:closed\n"),
              HasSubstr("event: dialog:closed\ndata: {\"id\":" + id));
  host->stop();
}

TEST(PageDialogs, UnansweredDialogCountsAsCancelled) {
  app::Bridge bridge;
  std::vector<std::string> names;
  std::mutex mu;
  bridge.setSink([&](const std::string& n, const Json&) {
    std::lock_guard l(mu);
    names.push_back(n);
  });
  app::PageDialogs dialogs(bridge, std::chrono::milliseconds(30));
  app::DialogRequest q{"question",
                       "Backups are still running",
                       "",
                       {"Keep running", "Quit"},
                       "Keep running",
                       "Keep running",
                       "",
                       ""};
  EXPECT_EQ(dialogs.show(core::Context::background(), q), "");
  EXPECT_FALSE(dialogs.answer(1, "Quit")) << "too late";
  EXPECT_THAT(names, testing::ElementsAre("dialog:request", "dialog:closed"));
}

}  // namespace
}  // namespace quillstow::shell::web
