#include "platform/package.h"

#include "platform/platform.h"

namespace quillstow::platform {

std::string upgradeVersion(std::string_view out, std::string_view pkg) {
  const std::string head = "Inst " + std::string(pkg) + " ";
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind(head, 0) != 0) continue;
    // "Inst quillstow [1.0.0~beta.6] (1.0.0~beta.7 origin [amd64])"; the
    // bracket is missing when the package is not installed yet.
    size_t open = line.find('(', head.size());
    if (open == std::string_view::npos) continue;
    size_t stop = line.find_first_of(" )", open + 1);
    if (stop == std::string_view::npos) continue;
    return std::string(line.substr(open + 1, stop - open - 1));
  }
  return {};
}

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

}  // namespace

PackageCheck checkPackageUpdate(const std::string& pkg, const std::string& exe) {
  PackageCheck c;
  if (exe.empty() || !onPath("dpkg-query")) return c;
  try {
    // "quillstow: /usr/bin/quillstow" when the file is the package's.
    CommandResult owner = runCommand({"dpkg-query", "-S", exe});
    if (owner.exitStatus != 0 || owner.output.rfind(pkg + ":", 0) != 0) return c;
    CommandResult version = runCommand({"dpkg-query", "-W", "-f=${Version}", pkg});
    if (version.exitStatus != 0) return c;
    c.Packaged = true;
    c.Installed = trimmed(version.output);
    // A simulation needs no root and takes no lock.
    CommandResult sim =
        runCommand({"apt-get", "-s", "-o", "Debug::NoLocking=1", "install", "--only-upgrade", pkg});
    if (sim.exitStatus != 0) {
      c.Error = trimmed(sim.output);
      return c;
    }
    c.Candidate = upgradeVersion(sim.output, pkg);
  } catch (const std::exception& e) {
    c.Error = e.what();
  }
  return c;
}

}  // namespace quillstow::platform
