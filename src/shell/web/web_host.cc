/*
 * Serves the app to a browser page on the loopback interface. Each request first passes gate on
 * the server's loop, which checks Host, Origin and token and then answers at once, opens an event
 * stream, or lets call run the work on a thread of its own. Events travel the other way, from the
 * app's bridge through a sink into the hub that feeds the streams. bind must come before start and
 * url, since the port it stores goes into the address and into gate's checks.
 */
#include "shell/web/web_host.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "app/applog.h"
#include "shell/assets.h"
#include "shell/web/log_endpoint.h"

namespace quillstow::shell::web {

using core::Error;
using core::Json;

namespace {

constexpr std::string_view kOldCookie = "quillstow_token";
// Earlier versions kept the token in this cookie, which the browser also sent
// to every other server on 127.0.0.1; wherever it still arrives it is
// cleared.
constexpr const char* kClearOldCookie =
    "quillstow_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

// The size check must come first, because CRYPTO_memcmp reads secret.size() bytes from both sides.
// Its running time does not depend on where the bytes differ, so a guess cannot be improved byte
// by byte from timing.
bool sameSecret(const std::string& given, const std::string& secret) {
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Matches a whole cookie name: in "a=1; quillstow_token=x" the second part matches once its
// leading space is dropped, while "quillstow_token2=x" does not, as the byte after the name must
// be "=". An empty value still counts.
bool hasCookie(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part = std::string_view(header).substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ')
      part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

HttpResponse errorResponse(int status, const std::string& message) {
  return jsonResponse(status, Json{{"error", message}});
}

}  // namespace

// The result goes between quotes in a Content-Disposition header, so each byte outside the plain
// ASCII set, including quotes and line breaks, becomes "_". For example "../a b.csv" turns into
// ".._a_b.csv" and, without its leading dots, "_a_b.csv"; a name of dots alone becomes "download".
std::string attachmentName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out += kept ? c : '_';
  }
  // No hidden file, no "." or "..".
  size_t begin = out.find_first_not_of('.');
  out = begin == std::string::npos ? "" : out.substr(begin);
  return out.empty() ? "download" : out;
}

// Gives 32 bytes from the kernel's random source as 64 lower-case hex digits; the byte 0xa7
// becomes "a7". getrandom may be interrupted or return fewer bytes, hence the loop. Stream tickets
// are made here too.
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

// Accepts exactly the form newToken writes, so upper-case hex is refused.
bool looksLikeToken(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- StreamTickets ----

std::string StreamTickets::issue() {
  std::string t = newToken();
  auto now = now_();
  std::lock_guard l(mu_);
  // Expired tickets go first, so that they do not count towards the limit. If it is still reached,
  // the ticket at the front, the earliest added, makes room for the new one.
  std::erase_if(live_, [&](const auto& e) { return now - e.second >= lifetime_; });
  if (live_.size() >= kMaxOutstanding) live_.erase(live_.begin());
  live_.emplace_back(t, now);
  return t;
}

// A match is erased whether or not it is still fresh, so a ticket works at most once. Finding and
// erasing happen under one lock, so two requests with the same ticket cannot both succeed. A
// ticket exactly lifetime_ old has expired.
bool StreamTickets::redeem(const std::string& ticket) {
  auto now = now_();
  std::lock_guard l(mu_);
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (!sameSecret(ticket, it->first)) continue;
    bool fresh = now - it->second < lifetime_;
    live_.erase(it);
    return fresh;
  }
  return false;
}

// ---- WebHost ----

WebHost::WebHost(app::App& app, WebHostOptions options)
    : app_(app),
      dialogs_(app.bridge()),
      token_(options.token.empty() ? newToken() : options.token),
      tickets_(options.ticketLifetime, options.clock),
      server_(std::make_unique<HttpServer>(
          options.limits, hub_, [this](const HttpRequest& r) { return gate(r); },
          [this](const HttpRequest& r) { return call(r); })) {
  // The app now holds a pointer to dialogs_ and a sink that captures this; the destructor has to
  // take both back.
  app_.setDialogs(&dialogs_);
  app_.bridge().setSink(
      [this](const std::string& name, const Json& payload) { hub_.publish(name, payload); });
}

WebHost::~WebHost() {
  // Stopping comes first because running calls may still use the dialogs and the sink; only after
  // that are they detached from the app, which outlives this object.
  stop();
  app_.bridge().setSink(nullptr);
  app_.setDialogs(nullptr);
}

int WebHost::bind(int port) {
  port_ = server_->bind(port);
  return port_;
}

void WebHost::start() {
  server_->start();
}

void WebHost::stop() {
  {
    // Only the first caller does the work. A second one returns at once, possibly before the first
    // has finished, because the lock is released before the slow steps.
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  hub_.close();
  // Must come before the server's stop, which waits for the calls in progress: a call still
  // waiting for a dialog would hold it up.
  dialogs_.cancelAll();
  server_->stop();
}

// The token sits in the fragment, which a browser does not send with its requests; the page's own
// script has to read it.
std::string WebHost::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

// Decided on the server's loop as soon as a request's head is in: nothing
// here waits.
HeadDecision WebHost::gate(const HttpRequest& req) {
  HeadDecision d;
  HttpHeaders extra;
  if (hasCookie(req.header("cookie"), kOldCookie))
    extra.emplace_back("Set-Cookie", kClearOldCookie);
  // Adds the cookie-clearing header, if one is due, to an answer given here. d.trusted keeps the
  // value set so far, so a 405 to a request with the token still counts as trusted.
  auto respond = [&](HttpResponse r) {
    d.kind = HeadDecision::kRespond;
    d.response = std::move(r);
    d.response.headers.insert(d.response.headers.end(), extra.begin(), extra.end());
    return d;
  };

  // Only this server's names in Host, only its own pages as Origin: a page
  // on another site (or a rebinding DNS name) is refused.
  const std::string p = std::to_string(port_);
  const std::string& host = req.header("host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    return respond(errorResponse(403, "forbidden host"));
  }
  // A missing Origin is let through, since browsers leave it out of ordinary same-origin GETs.
  if (req.has("origin")) {
    const std::string& origin = req.header("origin");
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
      return respond(errorResponse(403, "forbidden origin"));
    }
  }

  if (req.path.rfind("/api/", 0) == 0) {
    const std::string& auth = req.header("authorization");
    const bool bearer = auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), token_);
    d.trusted = bearer;
    if (req.path == "/api/events") {
      // A browser's EventSource cannot set an Authorization header, so a one-time ticket in the
      // query is accepted instead. With a valid bearer token the ticket is not looked at and stays
      // unspent.
      if (!bearer && !tickets_.redeem(req.param("ticket"))) {
        return respond(errorResponse(401, "missing, used or expired ticket"));
      }
      if (req.method != "GET") return respond(errorResponse(405, "use GET"));
      d.kind = HeadDecision::kStream;
      d.response.headers = extra;
      return d;
    }
    if (!bearer) return respond(errorResponse(401, "missing or wrong token"));
    if (req.path == "/api/ticket") {
      if (req.method != "POST") return respond(errorResponse(405, "use POST"));
      return respond(jsonResponse(200, Json{{"ticket", tickets_.issue()}}));
    }
    if (req.path == kReportPath) {
      // Bad parameters are refused on the loop, before the request takes up a thread.
      if (auto refused = refuseReport(req)) return respond(std::move(*refused));
      d.kind = HeadDecision::kCall;
      d.response.headers = extra;
      return d;
    }
    if (req.path == kPreviewPath) {
      if (req.method != "GET") return respond(errorResponse(405, "use GET"));
      d.kind = HeadDecision::kCall;
      d.response.headers = extra;
      return d;
    }
    // The log is read on a call's thread: a file read has no place here.
    if (req.path == "/api/log") {
      // The method is not checked here; logResponse answers 405 itself.
      d.kind = HeadDecision::kCall;
      d.response.headers = extra;
      return d;
    }
    if (req.path.rfind("/api/call/", 0) == 0) {
      if (req.method != "POST") return respond(errorResponse(405, "use POST"));
      // 10 is the length of "/api/call/", so "/api/call/x" gives "x". An unknown name is refused
      // before the body is read.
      const std::string name = req.path.substr(10);
      if (!app_.bridge().has(name)) {
        return respond(errorResponse(404, "unknown operation " + core::quoteJson(name)));
      }
      d.kind = HeadDecision::kCall;
      d.response.headers = extra;
      return d;
    }
    return respond(errorResponse(404, "not found"));
  }

  // Page files need no token: the page has to load before its script can take the token from the
  // address.
  if (req.method != "GET") return respond(errorResponse(405, "use GET"));
  return respond(files_.serve(req.path, req.header("accept-encoding")));
}

// On a thread of its own: the operation may take long or wait for a dialog.
HttpResponse WebHost::call(const HttpRequest& req) {
  // These paths must match the ones gate lets through as calls. Whatever is left goes to
  // operation, which relies on the "/api/call/" prefix gate has checked.
  if (req.path == kReportPath) return reportDownload(req);
  if (req.path == kPreviewPath) return preview(req);
  if (req.path == "/api/log") return logResponse(app::logPath(), req);
  return operation(req);
}

HttpResponse WebHost::operation(const HttpRequest& req) {
  const std::string name = req.path.substr(10);
  Json args;
  try {
    // An empty body means a call without arguments.
    args = req.body.empty() ? Json::array() : Json::parse(req.body);
  } catch (const std::exception& e) {
    return errorResponse(400, std::string("invalid JSON: ") + e.what());
  }
  try {
    return jsonResponse(200, app_.bridge().call(name, args));
  } catch (const Error& e) {
    return errorResponse(core::is(e, app::kUnknownOperation) ? 404 : 400, e.message());
  } catch (const std::exception& e) {
    return errorResponse(400, e.what());
  }
}

// ---- report downloads ----
//
// GET /api/report?event=ID&format=csv|json|pdf[&paper=a4|letter]: an event's
// report as a file the browser saves, behind the same bearer token as the calls (the page fetches
// it and hands the browser the bytes, so the token never goes into a URL).

namespace {

// A positive decimal id, or 0.
int64_t idParam(const std::string& text) {
  // At most 18 digits always fit in int64_t, so stoll cannot throw. "0042" gives 42, while "-1",
  // "1a" and "" give 0, which callers treat as no id.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(text);
}

}  // namespace

// Runs on the loop as part of gate; nullopt means the request may go on. reportDownload reads the
// same parameters again without checking them, so a new rule for them belongs here.
std::optional<HttpResponse> WebHost::refuseReport(const HttpRequest& req) {
  if (req.method != "GET") return errorResponse(405, "use GET");
  if (idParam(req.param("event")) <= 0) return errorResponse(400, "no event id");
  // Absent means JSON, as it always has; anything else is a mistake worth saying.
  const std::string format = req.param("format");
  if (!format.empty() && format != "csv" && format != "json" && format != "pdf") {
    return errorResponse(400, "unknown report format " + core::quoteJson(format) +
                                  " (the formats are csv, json and pdf)");
  }
  const std::string paper = req.param("paper");
  if (!paper.empty() && paper != "a4" && paper != "letter") {
    return errorResponse(
        400, "unknown paper size " + core::quoteJson(paper) + " (the sizes are a4 and letter)");
  }
  return std::nullopt;
}

HttpResponse WebHost::reportDownload(const HttpRequest& req) {
  const int64_t id = idParam(req.param("event"));
  app::App::ReportFile f;
  try {
    f = app_.BuildReport(id, req.param("format"), req.param("paper"));
  } catch (const Error& e) {
    return errorResponse(core::is(e, core::kNotFound) ? 404 : 400, e.message());
  } catch (const std::exception& e) {
    return errorResponse(400, e.what());
  }
  HttpResponse r;
  // The type follows the format the built report states, not the parameter, which may be absent.
  r.contentType = f.format == "csv"   ? "text/csv; charset=utf-8"
                  : f.format == "pdf" ? "application/pdf"
                                      : "application/json";
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + attachmentName(f.name) + "\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(f.bytes);
  return r;
}

HttpResponse WebHost::preview(const HttpRequest& req) {
  const int64_t id = idParam(req.param("file"));
  // Unlike a report's, this id is checked only here, on the call's thread, because gate looks at
  // the method alone.
  if (id <= 0) return errorResponse(400, "no file id");
  std::string jpeg;
  try {
    jpeg = app_.Preview(id);
  } catch (const std::exception& e) {
    return errorResponse(500, e.what());
  }
  // No picture is a 404, kept apart from a failure while getting it, which is a 500.
  if (jpeg.empty()) return errorResponse(404, "no preview of that file");
  HttpResponse r;
  r.contentType = "image/jpeg";
  // A file's preview is written once with the file; the browser keeps it
  // for itself (private: the request carried the token) for a day.
  r.headers.emplace_back("Cache-Control", "private, max-age=86400");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(jpeg);
  return r;
}

}  // namespace quillstow::shell::web
