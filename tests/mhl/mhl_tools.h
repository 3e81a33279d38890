// The format's own checkers for tests: the schemas with xmllint and the
// reference command line, both from the shared reference material. Tests
// skip with the reason when they are not on this machine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace quillstow::mhltest {

inline std::filesystem::path referenceDir() {
  return QS_ASCMHL_DIR;
}

// Why the checkers cannot run here, or empty.
inline std::string missingTools() {
  if (!platform::onPath("xmllint")) return "xmllint is not installed (Debian libxml2-utils)";
  if (!std::filesystem::exists(referenceDir() / "ascmhl")) {
    return "the reference tool is not at " + (referenceDir() / "ascmhl").string();
  }
  platform::CommandResult r =
      platform::runCommand({(referenceDir() / "ascmhl").string(), "--help"});
  if (r.exitStatus != 0) return "the reference tool does not run: " + r.output;
  return "";
}

#define QS_NEED_MHL_TOOLS()                               \
  do {                                                    \
    std::string why = quillstow::mhltest::missingTools(); \
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why; \
  } while (0)

inline platform::CommandResult ascmhl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(referenceDir() / "ascmhl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::runCommand(argv);
}

// xmllint's verdict on file against the manifest or the chain schema:
// empty when valid, else its output.
inline std::string schemaErrors(const std::filesystem::path& file) {
  std::string xsd = file.filename() == "ascmhl_chain.xml" ? "ASCMHLDirectory.xsd" : "ASCMHL.xsd";
  platform::CommandResult r = platform::runCommand(
      {"xmllint", "--noout", "--schema", (referenceDir() / "xsd" / xsd).string(), file.string()});
  return r.exitStatus == 0 ? "" : r.output;
}

// Every file of a history folder checked against its schema.
inline void expectValidHistory(const std::filesystem::path& cardFolder) {
  ASSERT_TRUE(std::filesystem::is_directory(cardFolder / "ascmhl")) << cardFolder;
  for (const auto& e : std::filesystem::directory_iterator(cardFolder / "ascmhl")) {
    EXPECT_EQ(schemaErrors(e.path()), "") << e.path();
  }
}

// `ascmhl create` on a copy of the folder, which stays as it was: its exit
// status and output.
inline platform::CommandResult createOnCopy(const std::filesystem::path& folder,
                                            const std::filesystem::path& scratch) {
  std::filesystem::path copy = scratch / folder.filename();
  std::filesystem::remove_all(copy);
  std::filesystem::create_directories(scratch);
  std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
  return ascmhl({"create", copy.string()});
}

}  // namespace quillstow::mhltest
