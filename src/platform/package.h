// The package system's view of the installed program: whether it came from
// a Debian package and whether a newer version of that package is available.
// Asks without root (a simulated upgrade), never installs anything.
#pragma once

#include <string>
#include <string_view>

namespace quillstow::platform {

struct PackageCheck {
  bool Packaged = false;  // the program's file belongs to the package
  std::string Installed;  // its installed version
  std::string Candidate;  // the newer version on offer; "" when none
  std::string Error;      // why the package system could not be asked
};

// pkg: the package's name; exe: the program's file.
PackageCheck checkPackageUpdate(const std::string& pkg, const std::string& exe);

// From the output of `apt-get -s install --only-upgrade PKG`: the version
// the upgrade would install ("Inst PKG [OLD] (NEW …)"), or "".
std::string upgradeVersion(std::string_view aptOutput, std::string_view pkg);

}  // namespace quillstow::platform
