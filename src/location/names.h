// How a drive's file system compares file names, and names of copies that
// stay distinct there. exFAT, FAT and NTFS take IMG.JPG and img.jpg for one
// name, and some file systems take the composed and decomposed forms of é
// for one; two card files whose names are one on a drive would otherwise
// land in one file there. Thread-safe: pure functions and a probe that
// touches only its own file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fsprobe/fsprobe.h"

namespace quillstow::location {

struct Folding {
  bool Case = false;     // names that differ only in upper and lower case are one
  bool Unicode = false;  // names that differ only in their Unicode normal form are one

  bool any() const { return Case || Unicode; }
  Folding operator|(const Folding& o) const { return {Case || o.Case, Unicode || o.Unicode}; }
  bool operator==(const Folding&) const = default;
};
// What is assumed of a drive that could not be asked: it folds both ways.
// Assuming too much only renames a copy that needed no new name.
inline constexpr Folding kFoldsAll{true, true};

// Two names are one on a drive that folds as f when their keys are equal.
// The key may join names the drive keeps apart (full case folding, and
// invalid UTF-8 read as U+FFFD), never the other way round. Without folding
// the key is the name itself.
std::string FoldKey(std::string_view name, Folding f);

// rel itself when its key is not among usedKeys; else rel with "~N" before
// the extension of its last element (IMG_0001~2.JPG, CLIP~2, ~2.profile),
// for the first N from 2 whose key is not among usedKeys.
std::string distinctRel(const std::string& rel, const std::set<std::string>& usedKeys, Folding f);

// rel with each of its folders spelt as the first folder the drive takes
// for the same name was spelt (dcim/ becomes DCIM/ once DCIM/ is in
// folders), so the recorded path is the one the drive shows. Folders new to
// folders are added to it, keyed by FoldKey of their path with a final "/".
std::string sameFolders(const std::string& rel, std::map<std::string, std::string>& folders,
                        Folding f);

// Asks the file system of the folder dir (which must exist and be
// writable) how it compares names: a probe file is created there, looked up
// under its case and normal-form variants, and removed. Under the time-out
// keyed by dir's volume; throws fsprobe::kDriveNotResponding or the file
// system's error.
Folding ProbeFolding(const std::string& dir, fsprobe::Duration timeout = fsprobe::kShortTimeout);

}  // namespace quillstow::location
