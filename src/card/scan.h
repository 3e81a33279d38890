// A mounted card's files: whether it is a camera card, the list of its files
// with size and modification time, and a fingerprint of that list. These
// only read; they never change the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "fsprobe/fsprobe.h"

namespace quillstow::card {

struct Entry {
  std::string RelPath;  // relative to the card's root, "/"-separated
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds
  // RelPath, a zero byte, Size, a zero byte, MTime (decimal).
  std::string Key() const;
  bool operator==(const Entry&) const = default;
};
void to_json(core::Json& j, const Entry& e);

// True when root holds one of the camera folders (symbolic links followed).
// Never fails: errors count as absent.
bool IsCameraCard(const std::string& root);

// Every regular file below root, sorted by RelPath in byte order, skipping
// system folders and companion files. Throws core::Error at the first
// unreadable entry.
std::vector<Entry> Scan(const std::string& root);

// A card whose reads stopped answering.
extern const char* const kCardNotResponding;

// Scan of the card at root, given up after timeout: a card that does not
// answer gives kCardNotResponding.
std::vector<Entry> ScanWithin(const std::string& root, fsprobe::Duration timeout);

// SHA-256 over the sorted keys, each followed by a line feed.
std::string Fingerprint(const std::vector<Entry>& entries);

}  // namespace quillstow::card
