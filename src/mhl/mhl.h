// ASC Media Hash Lists: the open format in which each copy on a drive carries
// the hashes it was made and verified with, so that any other tool can check
// the files without our catalogue. A card folder's history is its "ascmhl"
// folder: numbered manifests, one per generation, and a chain file listing
// them with their C4 ids. This module writes and reads manifests and chain
// files and appends generations; it knows nothing of events or the
// catalogue. Functions touching a folder's history are not safe to call for
// the same folder from two threads at once; different folders are.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillstow::mhl {

inline constexpr const char* kFolder = "ascmhl";
inline constexpr const char* kChainName = "ascmhl_chain.xml";
inline constexpr const char* kToolName = "Quillstow";
// Our XXH3-128 under the format's name for it.
inline constexpr const char* kFormat = "xxh128";

// A history that is there but cannot be read as one.
extern const core::ErrorId kDamaged;

// The C4 id (SMPTE ST 2114) of bytes: "c4" and the SHA-512 digest in base 58,
// padded with "1" to 90 characters.
std::string C4(std::string_view bytes);

// One hash value of a file, as a manifest records it.
struct Hash {
  std::string Format;  // "xxh128", "md5", "c4", ...
  std::string Value;
  std::string Action;  // "original", "verified", "failed"; may be empty in others' files
  std::string Date;    // hashdate, as written; may be empty
};

struct Record {
  std::string Path;  // relative to the history's folder, "/"-separated
  int64_t Size = -1;
  std::string Modified;  // lastmodificationdate, as written; may be empty
  std::vector<Hash> Hashes;
};

struct Manifest {
  std::string Created;  // creationdate
  std::string Host;
  std::string Tool = kToolName;
  std::string ToolVersion;
  std::string Author;  // omitted when empty
  std::string Location;
  std::string Comment;
  std::string Process = "transfer";  // "transfer", "in-place" or "flatten"
  std::vector<std::string> Ignore;
  std::vector<Record> Records;
};

// The manifest as UTF-8 XML. Records without hashes are left out.
std::string WriteManifest(const Manifest& m);

// Writes a manifest as a stream, one record at a time, so that a manifest
// of many files is never built whole: the bytes are handed to out as they
// are made, the same bytes WriteManifest gives for the same records.
class ManifestWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  // head: every field but Records, which is not read.
  ManifestWriter(const Manifest& head, Sink out);
  ~ManifestWriter();
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;
  // False when r is left out: it has no hashes, or a name XML cannot hold.
  bool add(const Record& r);
  // Records written so far.
  size_t added() const;
  // Ends the manifest; returns the C4 id of all the bytes it wrote. Once.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// Reads any manifest of the format's version 2; kDamaged with the reason
// when it is not one. Files from elsewhere (a card's history) are untrusted:
// a document type declaration, an entity other than XML's own, a character
// XML 1.0 does not allow, text that is not UTF-8, or a path that leaves its
// folder (absolute, or with a ".." part) makes it damaged. Entities are
// never expanded.
Manifest ParseManifest(std::string_view xml);

struct ChainEntry {
  int64_t Seq = 0;
  std::string Path;  // relative to the ascmhl folder
  std::string C4;
};
std::string WriteChain(const std::vector<ChainEntry>& entries);
// Held to the same rules as a manifest.
std::vector<ChainEntry> ParseChain(std::string_view xml);

struct Generation {
  ChainEntry Entry;
  Manifest Content;
};
// The history of folder (its "ascmhl" folder), oldest first; empty when
// there is none. kDamaged when the folder is there but its chain or a
// manifest cannot be read, or a manifest's C4 id is not the chain's.
std::vector<Generation> ReadHistory(const std::string& folder);

// A history as it was read and checked, with its files' bytes, so that a
// copy of it holds exactly what was checked (a card may answer a second
// read differently).
struct History {
  std::vector<Generation> Generations;
  std::vector<std::string> Manifests;  // each generation's manifest, as read
  std::string Chain;                   // the chain file, as read
};
// ReadHistory with the bytes.
History LoadHistory(const std::string& folder);

// Whether folder has a history that can be read; false for none and for a
// damaged one.
bool HasHistory(const std::string& folder);

// Why text cannot be kept in a manifest, or "" when it can: characters XML
// 1.0 does not allow (a control character such as U+0001; also a carriage
// return, which a reader turns into a line feed), and bytes that are not
// UTF-8.
std::string Unwritable(std::string_view text);
// text for a message and the log: a character a manifest cannot hold is
// written as its code in angle brackets ("<U+0001>"), a byte that is not
// UTF-8 as "<0xFF>".
std::string Printable(std::string_view text);

// The latest hash of each path in format that is not marked failed.
std::map<std::string, std::string> LatestHashes(const std::vector<Generation>& history,
                                                std::string_view format = kFormat);

// What our manifests ignore: the format's defaults, the copier's ".part"
// files, a drive's ".quillstow" folder and histories we moved aside.
std::vector<std::string> IgnorePatterns();

// Whether a path relative to a history's folder lies inside an "ascmhl"
// folder (at any depth): such paths are never recorded.
bool InHistoryFolder(std::string_view rel);

// The time of a file in the format's form: seconds, UTC, "+00:00".
std::string FileTime(int64_t unixNanos);
// A catalogue time text ("...T...[.fraction]Z") in the format's form,
// microseconds at most: other tools parse no finer fractions.
std::string FormatTime(const std::string& rfc3339);

// One copy read from its drive: made and verified by a backup, or read again
// by a later check.
struct CopyRead {
  std::string Path;  // relative to the card folder
  int64_t Size = 0;
  int64_t MTime = 0;      // Unix nanoseconds
  std::string Hash;       // XXH3-128 as read back; may be empty when the read failed
  std::string ReadAt;     // when it was read, catalogue time text
  bool Verified = false;  // the read matched the file's hash
};

// Who appends a generation, and as part of what.
struct Operation {
  std::string Started;  // start of the operation, catalogue time text: names the manifest
  std::string Process = "transfer";
  std::string Author;
  std::string Location;
  std::string Comment;
  std::string ToolVersion;
};

// A file left out of a manifest because its name cannot be kept there.
struct LeftOut {
  std::string Path;  // relative to the card folder, as it is on the drive
  std::string Why;
};

// Appends one generation to cardFolder's history with a record per read:
// "original" for a verified copy its history does not know yet, "verified"
// for one it knows with this hash, "failed" for a failed read with a hash
// and for a verified copy whose hash is not the one the history holds for
// it. A failed read without a hash gets no record (it has no hash to give).
// complete: verified copies of the folder that get an "original" record
// when the history does not know them yet (copies verified by a run that
// never wrote its generation), and none otherwise. A file whose name a
// manifest cannot hold is left out, logged and added to leftOut, and the
// rest of the generation is written. A history that cannot be read is
// moved aside as "ascmhl.damaged-<time>", with a log line, and a new one
// begun. Writes nothing when no read gets a record. Returns the manifest's
// path, or "". Throws on write errors.
std::string AppendVerification(const std::string& cardFolder, const Operation& op,
                               const std::vector<CopyRead>& reads,
                               const std::vector<CopyRead>& complete = {},
                               std::vector<LeftOut>* leftOut = nullptr);

// AppendVerification for a folder whose reads are too many to hold at once:
// the reads come in path order, a part at a time, and the manifest's text
// goes to its temporary file as it is made. Each step may be run on a
// thread of its own (one at a time), so that a drive that stops answering
// holds only that thread.
class Appender {
 public:
  Appender(std::string cardFolder, Operation op);
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  // Reads the history (one that cannot be read is moved aside). wanted:
  // when given, only these paths' hashes are kept of it.
  void begin(const std::set<std::string_view>* wanted = nullptr);
  // The next read, its path not before the last one's. completes: a
  // verified copy that is recorded only when the history does not know it
  // yet, as AppendVerification's complete. A path given again is skipped.
  void add(const CopyRead& r, bool completes = false);
  // Writes the manifest and the chain; the manifest's path, or "" when no
  // read got a record (nothing is written then). Once.
  std::string finish();
  // Files left out so far because their names cannot be kept.
  std::vector<LeftOut>& leftOut();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Copies a history read before (a card's) into into, when into has none
// yet and the history has generations. Returns whether it copied; throws
// on write errors.
bool CopyHistory(const History& from, const std::string& into);
// The same for the history of folder from, when it can be read.
bool CopyHistory(const std::string& from, const std::string& into);

// The file name of generation seq of folder name: "0001_NAME_2024-05-01_101500Z.mhl".
std::string ManifestName(int64_t seq, const std::string& folderName, const std::string& started);

}  // namespace quillstow::mhl
