// The loopback web host: the page in any browser on this machine. Binds
// 127.0.0.1 only; every /api/ request needs the start's random token as a
// bearer header (the page takes it from the address's fragment, which no
// server sees; no cookie is ever set, since a browser sends 127.0.0.1's
// cookies to every port); the Host header must name this server and an
// Origin must be its own, so other sites and DNS rebinding cannot reach the
// operations. Calls are POST /api/call/NAME with a JSON array; events are
// server-sent on GET /api/events to every open tab, opened with a short-lived
// single-use ticket from POST /api/ticket (EventSource cannot send a header).
// An event's report is also offered as a download, GET /api/report, and
// a file's preview image as GET /api/preview.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/page_dialogs.h"
#include "core/json.h"
#include "shell/web/event_hub.h"
#include "shell/web/http_server.h"
#include "shell/web/static_files.h"

namespace quillstow::shell::web {

// Single-use tickets for opening an event stream, each valid for a short
// time. Thread-safe.
class StreamTickets {
 public:
  using Clock = std::chrono::steady_clock;
  // Outstanding tickets beyond this replace the oldest.
  static constexpr size_t kMaxOutstanding = 64;
  // now: the clock the lifetime is counted on (tests move their own).
  explicit StreamTickets(std::chrono::milliseconds lifetime,
                         std::function<Clock::time_point()> now = Clock::now)
      : lifetime_(lifetime), now_(std::move(now)) {}
  std::string issue();
  // True once for a ticket issued less than its lifetime ago.
  bool redeem(const std::string& ticket);

 private:
  const std::chrono::milliseconds lifetime_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> live_;  // guarded by mu_, oldest first
};

struct WebHostOptions {
  HttpLimits limits;
  std::chrono::milliseconds ticketLifetime{30000};
  // The clock tickets age on; tests pass one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // The token to require; empty for a new one. The update restart hands the
  // old one over, so open tabs keep working.
  std::string token;
};

class WebHost {
 public:
  // Takes over the app's dialogs and event sink.
  explicit WebHost(app::App& app, WebHostOptions options = {});
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Binds 127.0.0.1:port (0: any free port); returns the port. Throws
  // core::Error when the port cannot be bound.
  int bind(int port);
  // Serves on a thread of its own until stop.
  void start();
  // Closes the event streams, cancels the page's dialogs and stops serving;
  // waits for the calls in progress.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;
  EventHub& events() { return hub_; }
  app::PageDialogs& dialogs() { return dialogs_; }
  size_t connections() const { return server_->connections(); }

 private:
  HeadDecision gate(const HttpRequest& req);
  HttpResponse call(const HttpRequest& req);
  HttpResponse operation(const HttpRequest& req);
  // The report download's route (see the .cc).
  static constexpr std::string_view kReportPath = "/api/report";
  // Checked on the server's loop: a refusal, or nothing to read the report.
  std::optional<HttpResponse> refuseReport(const HttpRequest& req);
  HttpResponse reportDownload(const HttpRequest& req);
  // GET /api/preview?file=ID: a file's small preview JPEG.
  static constexpr std::string_view kPreviewPath = "/api/preview";
  HttpResponse preview(const HttpRequest& req);

  app::App& app_;
  app::PageDialogs dialogs_;
  EventHub hub_;
  const std::string token_;
  StreamTickets tickets_;
  StaticFiles files_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
};

// 32 random bytes in lower-case hexadecimal.
std::string newToken();
// True for text of newToken's form.
bool looksLikeToken(const std::string& text);
// A file name safe in a Content-Disposition header and on any file system:
// letters, digits, ".", "-" and "_" kept, everything else "_", no leading
// dot; "download" when nothing is left.
std::string attachmentName(std::string_view name);

}  // namespace quillstow::shell::web
