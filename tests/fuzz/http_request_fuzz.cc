// libFuzzer target for what the web host reads from a client before any
// handler sees it: the request head, the body's framing (Content-Length) and
// percent-decoding of the path and query. Besides the sanitizers' own
// findings, it checks what the server relies on after a head is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/web/http_server.h"

using namespace quillstow::shell::web;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void decodes(std::string_view in) {
  for (bool plus : {false, true}) {
    std::string out;
    if (!percentDecode(in, plus, out)) continue;
    // Decoding never grows the text and never yields an escaped NUL.
    check(out.size() <= in.size());
    check(in.find('\0') != std::string_view::npos || out.find('\0') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodes(input);

  // The head as the server cuts it: up to the blank line, within its limit.
  const size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > HttpLimits{}.maxHead) return 0;
  HttpRequest req;
  bool http11 = false;
  if (parseRequestHead(input.substr(0, end), req, http11) != 0) return 0;

  check(!req.method.empty() && !req.path.empty() && req.path[0] == '/');
  size_t hosts = 0, lengths = 0, auths = 0;
  for (const auto& [name, value] : req.headers) {
    check(!name.empty());
    for (char c : name)
      check(!(c >= 'A' && c <= 'Z') && c != ':' && c != ' ' && c != '\r' && c != '\n');
    check(value.find_first_of("\r\n") == std::string::npos);
    hosts += name == "host";
    lengths += name == "content-length";
    auths += name == "authorization";
  }
  // A second copy of these is refused: readers disagree on which one counts.
  check(hosts <= 1 && lengths <= 1 && auths <= 1);

  uint64_t len = 0;
  if (requestBodyLength(req, len) == 0 && lengths == 0) check(len == 0);

  // Query parameters, under names taken from the query itself.
  std::string_view rest = req.query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::string name;
    if (percentDecode(part.substr(0, part.find('=')), true, name)) {
      check(req.param(name).size() <= req.query.size());
    }
  }
  return 0;
}
