#include "shell/web/web_host.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>
#include <openssl/crypto.h>

#include "core/log.h"
#include "shell/assets.h"

namespace quillstow::shell::web {

using core::Error;
using core::Json;

namespace {

constexpr const char* kCookie = "quillstow_token";
// Each event stream and each waiting call holds a worker; dialogs may wait
// for minutes, so the pool is generous.
constexpr size_t kWorkers = 128;
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool sameToken(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(core::encodeJson(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, Json{{"error", message}});
}

}  // namespace

std::string newToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::format("getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// ---- EventHub ----

void EventHub::publish(const std::string& name, const Json& payload) {
  std::string text = "event: " + name + "\ndata: " + core::encodeJson(payload) + "\n\n";
  {
    std::lock_guard l(mu_);
    for (const auto& s : streams_) {
      if (s->dropped) continue;
      if (s->queued.size() >= kMaxQueued) {
        s->dropped = true;
        s->queued.clear();
        continue;
      }
      s->queued.push_back(text);
    }
  }
  cv_.notify_all();
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  auto s = std::make_shared<Stream>();
  std::lock_guard l(mu_);
  if (closed_) s->dropped = true;
  streams_.insert(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard l(mu_);
  streams_.erase(s);
}

std::string EventHub::next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds timeout,
                           bool& ended) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return closed_ || s->dropped || !s->queued.empty(); });
  ended = closed_ || s->dropped;
  std::string out;
  while (!ended && !s->queued.empty()) {
    out += s->queued.front();
    s->queued.pop_front();
  }
  return out;
}

void EventHub::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t EventHub::streams() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

// ---- WebHost ----

WebHost::WebHost(app::App& app)
    : app_(app),
      dialogs_(app.bridge()),
      server_(std::make_unique<httplib::Server>()),
      token_(newToken()) {
  app_.setDialogs(&dialogs_);
  app_.bridge().setSink(
      [this](const std::string& name, const Json& payload) { hub_.publish(name, payload); });
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  routes();
}

WebHost::~WebHost() {
  stop();
  app_.bridge().setSink(nullptr);
  app_.setDialogs(nullptr);
}

int WebHost::bind(int port) {
  bool ok = port == 0 ? (port_ = server_->bind_to_any_port("127.0.0.1")) > 0
                      : server_->bind_to_port("127.0.0.1", port);
  if (!ok) throw Error::format("cannot listen on 127.0.0.1:{}", port);
  if (port != 0) port_ = port;
  return port_;
}

void WebHost::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebHost::stop() {
  {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  hub_.close();
  dialogs_.cancelAll();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebHost::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void WebHost::routes() {
  httplib::Server& s = *server_;

  // Every request: only this server's names in Host, only its own pages as
  // Origin. A page on another site (or a rebinding DNS name) is refused.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string p = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      sendError(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
        sendError(res, 403, "forbidden origin");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path.rfind("/api/", 0) == 0) {
      std::string given;
      const std::string auth = req.get_header_value("Authorization");
      if (auth.rfind("Bearer ", 0) == 0) {
        given = auth.substr(7);
      } else {
        given = cookieValue(req.get_header_value("Cookie"), kCookie);
      }
      if (!sameToken(given, token_)) {
        sendError(res, 401, "missing or wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post(R"(/api/call/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!app_.bridge().has(name)) {
      sendError(res, 404, "unknown operation " + core::quoteJson(name));
      return;
    }
    Json args;
    try {
      args = req.body.empty() ? Json::array() : Json::parse(req.body);
    } catch (const std::exception& e) {
      sendError(res, 400, std::string("invalid JSON: ") + e.what());
      return;
    }
    try {
      sendJson(res, 200, app_.bridge().call(name, args));
    } catch (const Error& e) {
      sendError(res, core::is(e, app::kUnknownOperation) ? 404 : 400, e.message());
    } catch (const std::exception& e) {
      sendError(res, 400, e.what());
    }
  });

  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            static const std::string hello = "retry: 2000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          bool ended = false;
          std::string text = hub_.next(stream, kKeepAlive, ended);
          if (ended) {
            sink.done();
            return true;
          }
          // A comment now and then notices a closed tab.
          if (text.empty()) text = ": ping\n\n";
          return sink.write(text.data(), text.size());
        },
        [this, stream](bool) { hub_.unsubscribe(stream); });
  });

  s.Get(R"(/api/.*)",
        [](const httplib::Request&, httplib::Response& res) { sendError(res, 404, "not found"); });

  s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/" && req.has_param("token")) {
      if (!sameToken(req.get_param_value("token"), token_)) {
        sendError(res, 401, "wrong token");
        return;
      }
      // The cookie carries the token from now on; the redirect takes it out
      // of the address bar and the history.
      res.set_header("Set-Cookie",
                     std::string(kCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return;
    }
    const Asset* a = findAsset(req.path);
    if (a == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(a->data), std::string(contentTypeOf(a->path)));
  });
}

}  // namespace quillstow::shell::web
