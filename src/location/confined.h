// Reaching files and folders below a Location's real root without following
// any link, so that a link planted on a drive cannot lead a deletion or a
// verification read somewhere else. Paths are given relative to the real
// root, without "." or ".." elements. Each call opens its folders afresh and
// owns everything it uses, so it may run on a probe's thread of its own.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/fd.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::location {

// The root with every link resolved (realpath). Throws with the path and
// the system's reason.
std::string RealRoot(const std::string& root);

enum class Reach {
  Found,  // there, and not a link
  Gone,   // it, or a folder on its way, does not exist
  Link,   // a link stands on its way or in its place
};

struct Reached {
  Reach reach = Reach::Gone;
  std::string link;      // for Link: the absolute path of the link met
  bool outside = false;  // for Link: it leads outside the real root (or nowhere)
};

// The refusal line for a path that met a link.
std::string LinkRefusal(const std::string& path, const Reached& r);

using Fd = core::Fd;

// What stands at rel.
Reached Examine(const std::string& realRoot, const std::string& rel);
// Deletes the file at rel. A link in its place is neither followed nor
// deleted (Link); Gone when nothing was there. Throws for other failures.
Reached RemoveFile(const std::string& realRoot, const std::string& rel);
// Removes the empty folder at rel; throws when it is not empty or cannot be
// removed. A link in its place is left (Link).
Reached RemoveDir(const std::string& realRoot, const std::string& rel);
// Opens the regular file at rel for reading; fd is set only when Found.
// Throws for other failures (and for anything but a regular file).
Reached OpenFile(const std::string& realRoot, const std::string& rel, Fd& fd);

// Removes the folders that became empty, deepest first, walking up each
// one's parents but never removing root or anything outside it. Folders are
// reached from the real path of within (the Location's root; root itself
// when empty), which root must lie in, without following a link. Each
// removal is a probe limited to timeout; a walk stops at its first failure.
// Returns a refusal line for each folder whose way led through a link.
std::vector<std::string> removeEmptyDirs(const std::set<std::string>& dirs, const std::string& root,
                                         fsprobe::Duration timeout, const std::string& within = "");

}  // namespace quillstow::location
