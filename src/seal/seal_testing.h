#pragma once

// Helpers shared by the seal tests.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hashi_setup/settings.h"
#include "tests/support/test_server.h"

namespace sealkeep::seal::testing {

// A fixed store key; the tests never need a secret one.
inline const std::string kTestKey = "0123456789abcdef0123456789ABCDEF";
inline constexpr char kTestKeyBase64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=";

// Points settings.vault_dir at a fresh temporary directory for one test,
// and removes it afterwards.
struct ScopedVaultDir {
  std::string dir = sealkeep::testing::makeTempDir();
  std::string previous = settings.vault_dir;
  ScopedVaultDir() { settings.vault_dir = dir; }
  ~ScopedVaultDir() {
    settings.vault_dir = previous;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScopedVaultDir(const ScopedVaultDir&) = delete;
  ScopedVaultDir& operator=(const ScopedVaultDir&) = delete;
};

// Sets the file-creation mask for one test.
struct ScopedUmask {
  mode_t previous;
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
};

inline unsigned modeOf(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The messages of captured log lines, without their date and time.
inline std::vector<std::string> logMessages(const std::string& captured) {
  constexpr size_t kStampSize = sizeof("2006/01/02 15:04:05 ") - 1;
  std::vector<std::string> messages;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.size() >= kStampSize ? line.substr(kStampSize) : line);
  }
  return messages;
}

}  // namespace sealkeep::seal::testing
