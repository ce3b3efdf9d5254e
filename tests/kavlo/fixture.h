// A fresh working directory for each test, the KAVLO_ variables cleared, and
// the log entries captured. Tests share the process: its working directory,
// its environment and its logger.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/logger.h"
#include "kavlo/binder.h"

namespace kavlo::testing {

// Variables that the tests set besides those of Config.
inline const std::vector<std::string> kTestVariables = {"KAVLO_TEST_A", "KAVLO_TEST_B",
                                                        "KAVLO_TEST_C", "KAVLO_TEST_FROM_ENV"};

inline void ClearKavloEnvironment() {
  for (const auto& field : kConfigFields) common::env::Unset(std::string(field.env));
  for (const auto& name : kTestVariables) common::env::Unset(name);
}

// Makes every file write beyond `bytes` fail (EFBIG) for the life of the
// object, whoever the process runs as.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "kavlo-cfg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    saved_umask_ = ::umask(022);
    ClearKavloEnvironment();
    {
      std::lock_guard lock(LogMutex());
      LogEntries().clear();
    }
    common::log::SetSinkForTest(&Capture);
  }

  void TearDown() override {
    common::log::SetSinkForTest(nullptr);
    ::umask(saved_umask_);
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ClearKavloEnvironment();
  }

  static void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The names in the working directory, sorted.
  std::vector<std::string> DirectoryNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The messages logged since the test began (entries without their prefix).
  static std::vector<std::string> Logged() {
    std::lock_guard lock(LogMutex());
    return LogEntries();
  }

  std::string dir_;

 private:
  static std::mutex& LogMutex() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& LogEntries() {
    static std::vector<std::string> entries;
    return entries;
  }
  static void Capture(std::string_view entry) {
    // "YYYY/MM/DD HH:MM:SS " then the message.
    constexpr std::size_t kPrefix = 20;
    std::lock_guard lock(LogMutex());
    LogEntries().emplace_back(entry.size() >= kPrefix ? entry.substr(kPrefix) : entry);
  }

  std::string saved_cwd_;
  mode_t saved_umask_ = 022;
};

}  // namespace kavlo::testing
