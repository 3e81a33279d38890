// How long the browser waits for the page's files from the web host: the
// embedded files fetched over loopback HTTP as a browser asks for them
// (gzip accepted), on the first load after the start (each file compressed
// then and kept) and on later loads, against what compressing on every
// request would cost. Run: build/bench/page_bench [--loads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/web/event_hub.h"
#include "shell/web/http_server.h"
#include "shell/web/static_files.h"

using namespace quillstow::shell;
using namespace quillstow::shell::web;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One GET on a connection of its own; the bytes received.
size_t get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string req = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] ssize_t w = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int loads = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--loads") == 0) loads = std::max(1, std::atoi(argv[i + 1]));

  std::vector<std::string> paths;
  size_t raw = 0;
  for (const Asset& a : allAssets()) {
    paths.emplace_back(a.path);
    raw += a.data.size();
  }

  // What each load cost when every request compressed its file again.
  auto t0 = Clock::now();
  size_t zipped = 0;
  for (const Asset& a : allAssets())
    zipped += gzip(a.data).size();
  const double compressAll = msSince(t0);

  EventHub hub;
  StaticFiles files;
  HttpServer server(
      HttpLimits{}, hub,
      [&](const HttpRequest& r) {
        HeadDecision d;
        d.response = files.serve(r.path, r.header("accept-encoding"));
        return d;
      },
      [](const HttpRequest&) { return HttpResponse{}; });
  const int port = server.bind(0);
  server.start();

  auto load = [&] {
    auto t = Clock::now();
    size_t bytes = 0;
    for (const std::string& p : paths)
      bytes += get(port, p);
    return std::make_pair(msSince(t), bytes);
  };
  auto [first, firstBytes] = load();
  std::vector<double> later;
  size_t laterBytes = 0;
  for (int i = 0; i < loads; ++i) {
    auto [ms, bytes] = load();
    later.push_back(ms);
    laterBytes = bytes;
  }
  server.stop();
  std::sort(later.begin(), later.end());

  std::printf("page files: %zu, %zu bytes, %zu gzip-compressed\n", paths.size(), raw, zipped);
  std::printf("compressing them all once: %.1f ms (what every load paid before)\n", compressAll);
  std::printf("first load (compresses and keeps): %.1f ms, %zu bytes received\n", first,
              firstBytes);
  std::printf("later loads (%d): median %.2f ms, max %.2f ms, %zu bytes received\n", loads,
              later[later.size() / 2], later.back(), laterBytes);
  std::printf("later load vs compressing on each request: %.0fx faster\n",
              compressAll / std::max(later[later.size() / 2], 0.001));
  return 0;
}
