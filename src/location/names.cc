#include "location/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/helpers.h"

namespace quillstow::location {

using core::Error;

std::string FoldKey(std::string_view name, Folding f) {
  if (!f.any()) return std::string(name);
  bool ascii = true;
  for (unsigned char c : name)
    ascii = ascii && c < 0x80;
  if (ascii) {
    // Every normal form of an ASCII name is the name.
    std::string out(name);
    if (f.Case) {
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (f.Case) {
    // Upper case first: exFAT compares by an upper-case table, which also
    // joins letters full folding keeps apart (dotless ı with I and i).
    icu::UnicodeString up;
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1))
      up.append(static_cast<UChar32>(u_toupper(s.char32At(i))));
    s = up.foldCase();
  }
  if (f.Unicode) {
    UErrorCode e = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(e);
    if (U_SUCCESS(e)) {
      icu::UnicodeString n = nfc->normalize(s, e);
      if (U_SUCCESS(e)) s = n;
    }
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string distinctRel(const std::string& rel, const std::set<std::string>& usedKeys, Folding f) {
  if (!usedKeys.contains(FoldKey(rel, f))) return rel;
  size_t slash = rel.rfind('/');
  std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}{}~{}{}", folder, stem, n, ext);
    if (!usedKeys.contains(FoldKey(candidate, f))) return candidate;
  }
}

std::string sameFolders(const std::string& rel, std::map<std::string, std::string>& folders,
                        Folding f) {
  std::string spelt;  // the folders so far, as first spelt
  size_t from = 0;
  for (size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
    std::string folder = spelt + rel.substr(from, slash + 1 - from);
    auto [it, added] = folders.emplace(FoldKey(folder, f), folder);
    spelt = it->second;
  }
  return spelt + rel.substr(from);
}

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path,
                       std::error_code(err, std::generic_category()).message());
}

bool exists(int dir, const std::string& name, const std::string& dirPath) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == EILSEQ || errno == EINVAL) return false;
  throw sysError("stat", dirPath + "/" + name, errno);
}

// Whether the file system finds the file created under name also under
// variant. False where it refuses to create name at all (a file system
// without Unicode names), since such names cannot meet on it either.
bool joins(int dir, const std::string& dirPath, const std::string& name,
           const std::string& variant) {
  if (exists(dir, variant, dirPath)) {
    throw Error::format("{}/{}: already there; cannot tell how names compare", dirPath, variant);
  }
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EILSEQ || errno == EINVAL) return false;
    throw sysError("create", dirPath + "/" + name, errno);
  }
  ::close(fd);
  bool same = false;
  try {
    same = exists(dir, variant, dirPath);
  } catch (...) {
    (void)::unlinkat(dir, name.c_str(), 0);
    throw;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) throw sysError("remove", dirPath + "/" + name, errno);
  return same;
}

}  // namespace

Folding ProbeFolding(const std::string& dir, fsprobe::Duration timeout) {
  return fsprobe::DoTimeout(dir, timeout, [dir] {
    core::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) throw sysError("open", dir, errno);
    // Digits only in the random part, so its case is its own.
    const std::string base =
        ".names-" + std::to_string(std::stoull(core::randomHex(6), nullptr, 16));
    Folding f;
    f.Case = joins(d.get(), dir, base + "-Qx", base + "-qX");
    // é composed (U+00E9) and decomposed (e, U+0301).
    f.Unicode = joins(d.get(), dir, base + "-\xC3\xA9", base + "-e\xCC\x81");
    return f;
  });
}

}  // namespace quillstow::location
