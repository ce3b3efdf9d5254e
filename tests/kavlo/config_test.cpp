#include "kavlo/config.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "fixture.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;

constexpr const char* kEmptyFile =
    "KAVLO_IDENTIFIER=\n"
    "KAVLO_ACTIVATION_CODE=\n"
    "KAVLO_KAVLO_ID=\n"
    "KAVLO_CONNECTION_STRING=\n"
    "KAVLO_PERIPHERALS=\n"
    "KAVLO_TOKEN=\n";

constexpr const char* kCoreApiUrl = "http://127.0.0.1:1/api";

Config Enrolled() {
  return Config{"amqps://kavlo:secret@broker.example:5671/box",
                "0b1c2d3e-uid",
                "device-42",
                "ABCD-EFGH",
                {"04b80202", "0dd40205"},
                "tok.en-123",
                kCoreApiUrl};
}

mode_t ModeOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

// Permission bits bind this thread for the life of the object, also when the
// tests run as root: the capabilities that override them leave the thread's
// effective set (they stay permitted, so the destructor takes them back).
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0) << std::strerror(errno);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    EXPECT_EQ(::syscall(SYS_capset, &header_, dropped), 0) << std::strerror(errno);
  }
  ~PermissionBitsApply() { EXPECT_EQ(::syscall(SYS_capset, &header_, saved_), 0); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class ConfigFile : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // The store is the process's: each test starts it afresh, with nothing
    // loaded and nothing unsaved, and no "kavlo.conf".
    ASSERT_TRUE(CreateConfig().has_value());
    fs::remove("kavlo.conf");
    // Without ".env", "kavlo.conf" is never read.
    WriteFile(".env", std::string("KAVLO_CORE_API_URL=") + kCoreApiUrl + "\n");
  }

  // The names of temporary files beside "kavlo.conf".
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& name : DirectoryNames()) {
      if (name.rfind(".kavlo.conf.", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(ConfigFile, CreateWritesTheSixEmptyKeysOwnerOnly) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove("kavlo.conf");
    ::umask(mask);
    ASSERT_TRUE(CreateConfig().has_value());
    EXPECT_EQ(ReadFile("kavlo.conf"), kEmptyFile);
    EXPECT_EQ(ModeOf("kavlo.conf"), 0600u);
  }
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{".env", "kavlo.conf"}));
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ConfigFile, CreateFailsInADirectoryThatIsGone) {
  // A removed working directory refuses new files, even to root.
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir("../gone"), 0);
  auto created = CreateConfig();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "create kavlo.conf: No such file or directory");
  EXPECT_EQ(Logged(), std::vector<std::string>{"create kavlo.conf: No such file or directory\n"});
}

TEST_F(ConfigFile, CreateReportsAFailedWrite) {
  common::Status created;
  {
    FileSizeLimit limit(10);
    created = CreateConfig();
  }
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "write kavlo.conf: File too large");
  EXPECT_FALSE(fs::exists("kavlo.conf"));
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{".env"});
  EXPECT_EQ(Logged(), std::vector<std::string>{"write kavlo.conf: File too large\n"});
}

TEST_F(ConfigFile, WriteOfAnEmptyRecordIsTheCreatedFile) {
  ASSERT_TRUE(CreateConfig().has_value());
  WriteFile("kavlo.conf", "something else\n");
  ASSERT_TRUE(WriteConfig(Config{}).has_value());
  EXPECT_EQ(ReadFile("kavlo.conf"), kEmptyFile);
}

TEST_F(ConfigFile, WriteStoresOrdinaryValuesPlainInFileOrder) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  EXPECT_EQ(ReadFile("kavlo.conf"),
            "KAVLO_IDENTIFIER=device-42\n"
            "KAVLO_ACTIVATION_CODE=ABCD-EFGH\n"
            "KAVLO_KAVLO_ID=0b1c2d3e-uid\n"
            "KAVLO_CONNECTION_STRING=amqps://kavlo:secret@broker.example:5671/box\n"
            "KAVLO_PERIPHERALS=04b80202,0dd40205\n"
            "KAVLO_TOKEN=tok.en-123\n");
  EXPECT_EQ(ModeOf("kavlo.conf"), 0600u);
}

TEST_F(ConfigFile, WriteReplacesLongerContentWithExactlySixLines) {
  WriteFile("kavlo.conf",
            "# kept by hand\nKAVLO_EXTRA=1\nexport KAVLO_TOKEN=old\n\nKAVLO_KAVLO_ID=old\n"
            "KAVLO_OTHER: 2\n" +
                std::string(5000, '#') + "\n");
  ::chmod("kavlo.conf", 0644);
  ASSERT_TRUE(WriteConfig(Config{}).has_value());
  EXPECT_EQ(ReadFile("kavlo.conf"), kEmptyFile);
  EXPECT_EQ(ModeOf("kavlo.conf"), 0600u);
}

TEST_F(ConfigFile, WriteNeedsAnExistingFile) {
  auto written = WriteConfig(Enrolled());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open kavlo.conf: No such file or directory");
  EXPECT_EQ(Logged(), std::vector<std::string>{"open kavlo.conf: No such file or directory\n"});
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{".env"});
}

TEST_F(ConfigFile, AFailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  const std::string before = ReadFile("kavlo.conf");

  Config changed = Enrolled();
  changed.Token = std::string(4096, 't');
  common::Status written;
  {
    FileSizeLimit limit(before.size() + 16);
    written = WriteConfig(changed);
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "write kavlo.conf: File too large");
  EXPECT_EQ(Logged(), std::vector<std::string>{"write kavlo.conf: File too large\n"});
  EXPECT_EQ(ReadFile("kavlo.conf"), before);
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{".env", "kavlo.conf"}));
}

TEST_F(ConfigFile, ADirectoryInPlaceOfTheFileIsLeftAlone) {
  ASSERT_EQ(::mkdir("kavlo.conf", 0700), 0);
  WriteFile("kavlo.conf/inside", "x");
  auto written = WriteConfig(Enrolled());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open kavlo.conf: Is a directory");
  EXPECT_TRUE(fs::is_directory("kavlo.conf"));
  EXPECT_EQ(ReadFile("kavlo.conf/inside"), "x");
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{".env", "kavlo.conf"}));

  auto created = CreateConfig();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "replace kavlo.conf: Is a directory");
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{".env", "kavlo.conf"}));
}

TEST_F(ConfigFile, WriteThroughALinkKeepsTheLink) {
  ASSERT_EQ(::mkdir("etc", 0700), 0);
  WriteFile("etc/box.conf", kEmptyFile);
  fs::create_symlink("etc/box.conf", "kavlo.conf");
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  EXPECT_TRUE(fs::is_symlink("kavlo.conf"));
  EXPECT_EQ(ReadFile("etc/box.conf"), ReadFile("kavlo.conf"));
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, Enrolled());
}

// Values that plain lines would change come back unchanged through the file
// and the environment.
TEST_F(ConfigFile, AwkwardValuesReadBackUnchanged) {
  ASSERT_TRUE(CreateConfig().has_value());
  const std::vector<Config> records = {
      {"amqps://u:p#w@h/v",
       "id#1",
       "\"quoted\"",
       "'single'",
       {"0a0b0c0d"},
       "t$KAVLO_TOKEN",
       kCoreApiUrl},
      {"  padded  ",
       "line\nbreak",
       "cr\rhere",
       "back\\slash\\",
       {"", ""},
       "${KAVLO_KAVLO_ID}",
       kCoreApiUrl},
      {"\\$KAVLO_TOKEN", "$", "\t", "a\"#b\"", {" x ", "y\\"}, "v # it's", kCoreApiUrl},
      {"\\n", "\\", "#", "\"", {"$A", "#"}, "\xff\x01", kCoreApiUrl},
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.KavloId);
    ASSERT_TRUE(WriteConfig(record).has_value()) << Logged().back();
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(*loaded, record) << ReadFile("kavlo.conf");
  }
}

TEST_F(ConfigFile, AValueNoFormCarriesFailsTheWriteAndKeepsTheFile) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  const std::string before = ReadFile("kavlo.conf");
  struct Case {
    const char* what;
    Config record;
    const char* error;
  } cases[] = {
      {"NUL byte",
       [] {
         Config c = Enrolled();
         c.Token = std::string("to\0ken", 6);
         return c;
       }(),
       "cannot write KAVLO_TOKEN: the value holds a NUL byte, which the file cannot store"},
      {"line too long",
       [] {
         Config c = Enrolled();
         c.ConnectionString = std::string(70000, 'c');
         return c;
       }(),
       "cannot write KAVLO_CONNECTION_STRING: the value does not fit in one line of 65535 bytes"},
      {"hash and line break",
       [] {
         Config c = Enrolled();
         c.ActivationCode = "a\"#b\"\n";
         return c;
       }(),
       "cannot write KAVLO_ACTIVATION_CODE: no form of the file reads the value back unchanged"},
      {"comma inside an entry",
       [] {
         Config c = Enrolled();
         c.Peripherals = {"04b8,0202"};
         return c;
       }(),
       "cannot write KAVLO_PERIPHERALS: an entry that holds \",\", or a single blank entry, does "
       "not read back unchanged"},
      {"a single blank entry",
       [] {
         Config c = Enrolled();
         c.Peripherals = {" "};
         return c;
       }(),
       "cannot write KAVLO_PERIPHERALS: an entry that holds \",\", or a single blank entry, does "
       "not read back unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = WriteConfig(c.record);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), c.error);
    EXPECT_EQ(Logged().back(), std::string(c.error) + "\n");
    EXPECT_EQ(ReadFile("kavlo.conf"), before);
  }
}

TEST_F(ConfigFile, LoadBindsTheCreatedFileWithTheUrlFromDotEnv) {
  ASSERT_TRUE(CreateConfig().has_value());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, (Config{"", "", "", "", {}, "", kCoreApiUrl}));
}

TEST_F(ConfigFile, LoadTakesKavloConfOverDotEnvAndTheProcess) {
  common::env::Set("KAVLO_TOKEN", "from the process");
  WriteFile(".env", std::string("KAVLO_CORE_API_URL=") + kCoreApiUrl + "\nKAVLO_TOKEN=from env\n");
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->Token, Enrolled().Token);
}

TEST_F(ConfigFile, WithoutDotEnvTheCreatedFileIsNotRead) {
  fs::remove(".env");
  ASSERT_TRUE(CreateConfig().has_value());
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "required key KAVLO_CONNECTION_STRING missing value");
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ConfigFile, AStrayLineIgnoresTheFileButEarlierValuesStay) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  ASSERT_TRUE(LoadConfig().has_value());
  WriteFile("kavlo.conf", "KAVLO_TOKEN=new\nstray\n");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, Enrolled());
}

TEST_F(ConfigFile, UpdateChangesTheNewestRecord) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(LoadConfig().has_value());
  // Written, not reloaded: the next update still starts from it.
  ASSERT_TRUE(WriteConfig(Enrolled()).has_value());
  auto updated = UpdateConfig([](Config& c) { c.Peripherals.push_back("1a2b3c4d"); });
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  Config want = Enrolled();
  want.Peripherals.push_back("1a2b3c4d");
  EXPECT_EQ(*updated, want);
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, want);
}

// A change whose write failed stays the newest record: a load keeps it (in
// the record and in the environment) and the next write that succeeds stores
// it, so no later change starts from the older file.
TEST_F(ConfigFile, AChangeThatMissedTheFileIsCarriedByTheNextWrite) {
  struct Case {
    const char* what;
    bool limitSize;
    std::function<void()> breakDisk;
    std::function<void()> mendDisk;
    const char* error;
  } cases[] = {
      {"the write fails", true, [] {}, [] {}, "write kavlo.conf: File too large"},
      {"a directory in place of the file", false,
       [] {
         fs::rename("kavlo.conf", "kavlo.conf.away");
         fs::create_directory("kavlo.conf");
       },
       [] {
         fs::remove("kavlo.conf");
         fs::rename("kavlo.conf.away", "kavlo.conf");
       },
       "open kavlo.conf: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CreateConfig().has_value());
    ASSERT_TRUE(LoadConfig().has_value());
    const std::string before = ReadFile("kavlo.conf");

    c.breakDisk();
    common::Result<Config> failed;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limitSize) limit.emplace(16);
      failed = UpdateConfig([](Config& c) {
        c.Identifier = "device-42";
        c.KavloId = "0b1c2d3e-uid";
      });
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), c.error);
    EXPECT_EQ(Logged().back(), std::string(c.error) + "\n");

    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->Identifier, "device-42");
    EXPECT_EQ(loaded->CoreApiUrl, kCoreApiUrl);
    EXPECT_EQ(common::env::Get(kEnvKavloId), "0b1c2d3e-uid");
    c.mendDisk();
    EXPECT_EQ(ReadFile("kavlo.conf"), before);

    auto updated = UpdateConfig([](Config& c) { c.ConnectionString = "amqp://box"; });
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(ReadFile("kavlo.conf"),
              "KAVLO_IDENTIFIER=device-42\n"
              "KAVLO_ACTIVATION_CODE=\n"
              "KAVLO_KAVLO_ID=0b1c2d3e-uid\n"
              "KAVLO_CONNECTION_STRING=amqp://box\n"
              "KAVLO_PERIPHERALS=\n"
              "KAVLO_TOKEN=\n");
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  }
}

// Once the new file is renamed into place it holds the new content: a
// directory that cannot be flushed after that is logged, and the write counts
// as done, so the caller reloads.
TEST_F(ConfigFile, AFailedDirectoryFlushAfterTheRenameIsNoFailedWrite) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(LoadConfig().has_value());
  // Written to and searched, but not readable: the directory cannot be opened
  // to flush it.
  ASSERT_EQ(::chmod(".", 0300), 0);
  common::Result<Config> updated;
  common::Status created;
  {
    PermissionBitsApply bits;
    updated = UpdateConfig([](Config& c) { c.Token = "tok.en-123"; });
    created = CreateConfig();
  }
  ::chmod(".", 0700);
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->Token, "tok.en-123");
  EXPECT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(Logged(), std::vector<std::string>(2,
                                               "sync the directory of kavlo.conf: Permission "
                                               "denied\n"));
  EXPECT_EQ(ReadFile("kavlo.conf"), kEmptyFile);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(ConfigFile, LeftoverTempFilesAreRemovedAndNothingElse) {
  // Beside "kavlo.conf", or beside the file it links to.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "plain");
    const std::string dir = linked ? "etc/" : "";
    const std::string base = linked ? "box.conf" : "kavlo.conf";
    if (linked) {
      fs::remove("kavlo.conf");
      fs::create_directory("etc");
      WriteFile("etc/box.conf", kEmptyFile);
      fs::create_symlink("etc/box.conf", "kavlo.conf");
    } else {
      WriteFile("kavlo.conf", kEmptyFile);
    }
    const std::vector<std::string> leftovers = {"." + base + ".Ab3xY9", "." + base + ".zzzzzz",
                                                "." + base + ".000000"};
    const std::vector<std::string> others = {
        "." + base + ".Ab3xY", "." + base + ".Ab3xY90", "." + base + ".Ab-xY9",
        base + ".Ab3xY9",      ".env.Ab3xY9",           "x." + base + ".Ab3xY9",
    };
    for (const auto& name : leftovers) WriteFile(dir + name, "KAVLO_IDENTIFIER=half");
    for (const auto& name : others) WriteFile(dir + name, "keep");
    fs::create_directory(dir + "." + base + ".Dir123");
    fs::create_symlink(base, dir + "." + base + ".Lnk123");

    RemoveLeftoverTempFiles();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir + name)) << name;
    for (const auto& name : others) EXPECT_EQ(ReadFile(dir + name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(dir + "." + base + ".Dir123"));
    EXPECT_TRUE(fs::is_symlink(dir + "." + base + ".Lnk123"));
    EXPECT_EQ(ReadFile(dir + base), kEmptyFile);
  }
  EXPECT_TRUE(Logged().empty());
}

// A reader that holds the environment lock sees the whole of one load: the
// values of ".env" and of "kavlo.conf" from the same pair of files, never
// part of one load and part of the next.
TEST_F(ConfigFile, AReaderUnderTheLockSeesOneWholeLoad) {
  const std::vector<std::string> sets = {"one", "two"};
  for (const auto& set : sets) {
    fs::create_directory(set);
    WriteFile(set + "/.env",
              std::string("KAVLO_CORE_API_URL=") + kCoreApiUrl + "\nKAVLO_TEST_A=" + set + "\n");
    WriteFile(set + "/kavlo.conf", "KAVLO_IDENTIFIER=" + set + "\nKAVLO_ACTIVATION_CODE=\n" +
                                       "KAVLO_KAVLO_ID=" + set +
                                       "\nKAVLO_CONNECTION_STRING=\nKAVLO_PERIPHERALS=\n"
                                       "KAVLO_TOKEN=" +
                                       set + "\n");
  }
  // Enough loads that a reader between two variables of one load is all
  // but certain to be met when the load is not one step.
  constexpr int kLoadsEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::map<std::string, int> seen;  // a consistent set's name, or what was mixed
  std::thread reader([&] {
    for (; !done.load(); ++reads) {
      std::vector<std::string> values;
      {
        common::env::Guard env;
        for (const char* name : {"KAVLO_TEST_A", kEnvIdentifier, kEnvKavloId, kEnvToken}) {
          values.push_back(env.Get(name).value_or("-"));
        }
      }
      std::this_thread::yield();  // lets the loader take the lock
      const bool whole = std::all_of(values.begin(), values.end(),
                                     [&](const std::string& v) { return v == values[0]; });
      ++seen[whole ? values[0] : fmt::format("{}", fmt::join(values, "/"))];
    }
  });
  // An assertion ends this function, not the test, so the reader is stopped.
  auto loadAlternately = [&] {
    while (reads.load() == 0) std::this_thread::yield();  // the reader runs beside every load
    for (int i = 0; i < kLoadsEach; ++i) {
      for (const auto& set : sets) {
        ASSERT_EQ(::chdir((dir_ + "/" + set).c_str()), 0);
        auto loaded = LoadConfig();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
        ASSERT_EQ(loaded->KavloId, set);
      }
    }
  };
  loadAlternately();
  done = true;
  reader.join();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const auto& [what, count] : seen) {
    EXPECT_TRUE(what == "one" || what == "two" || what == "-") << what << " seen " << count;
  }
}

// The reconciliation loop and the peripheral event worker both change the
// file; no change may be lost to another made from an older copy.
TEST_F(ConfigFile, ConcurrentUpdatesKeepEveryChange) {
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(LoadConfig().has_value());
  constexpr int kThreads = 6;
  constexpr int kEntriesEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntriesEach; ++i) {
        auto done = UpdateConfig(
            [&](Config& c) { c.Peripherals.push_back(fmt::format("{:04x}{:04x}", t, i)); });
        EXPECT_TRUE(done.has_value());
      }
    });
  }
  // Meanwhile the loop stores enrolment values and reloads.
  threads.emplace_back([] {
    for (int i = 0; i < kEntriesEach; ++i) {
      EXPECT_TRUE(UpdateConfig([&](Config& c) { c.Token = fmt::format("token-{}", i); }));
      EXPECT_TRUE(LoadConfig().has_value());
    }
  });
  for (auto& th : threads) th.join();

  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntriesEach; ++i) want.push_back(fmt::format("{:04x}{:04x}", t, i));
  }
  std::vector<std::string> got = loaded->Peripherals;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(loaded->Token, fmt::format("token-{}", kEntriesEach - 1));
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{".env", "kavlo.conf"}));
}

}  // namespace
}  // namespace kavlo
