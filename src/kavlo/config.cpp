#include "kavlo/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/env.h"
#include "common/logger.h"
#include "kavlo/binder.h"
#include "kavlo/envfile.h"

namespace kavlo {
namespace {

// The store: one lock around every load and write of the configuration, and
// the newest record, the one last loaded or written.
struct Store {
  std::mutex mu;
  std::optional<Config> newest;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: workers may write during exit
  return *s;
}

std::string JoinPeripherals(const std::vector<std::string>& list) {
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += ',';
    joined += list[i];
  }
  return joined;
}

std::string SystemError(std::string_view what, int err) {
  return fmt::format("{} {}: {}", what, kConfigFileName, std::strerror(err));
}

// Writes all of `content` to `fd`.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where the file is written: "kavlo.conf" itself, or, when it is a symbolic
// link, the file the link names, so that the link stays in place.
std::string TargetPath() {
  struct stat st {};
  if (::lstat(kConfigFileName, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(kConfigFileName, nullptr)) {
      std::string path(real);
      std::free(real);
      return path;
    }
  }
  return kConfigFileName;
}

// Replaces the file at `target` with `content` so that it never holds
// anything but the old or the new content: the content goes to a new file in
// the same directory, created with mode 0600, flushed to disk, renamed over
// the target, and the directory is flushed. `replaced` tells whether the
// rename happened (the file then holds the new content even if an error is
// returned).
common::Status ReplaceFile(const std::string& target, std::string_view content, bool& replaced) {
  replaced = false;
  const std::size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = fmt::format("{}/.{}.XXXXXX", dir, base);

  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return common::Fail(SystemError("create", errno));
  auto abandon = [&](std::string_view what, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return common::Fail(SystemError(what, err));
  };
  // mkostemp creates the file 0600 less the umask; make it exactly 0600.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return abandon("chmod", errno, true);
  if (!WriteAll(fd, content)) return abandon("write", errno, true);
  if (::fsync(fd) != 0) return abandon("sync", errno, true);
  if (::close(fd) != 0) return abandon("close", errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon("replace", errno, false);
  replaced = true;

  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return common::Fail(SystemError("sync the directory of", errno));
  // EINVAL: the file system cannot flush a directory; nothing more to do.
  const int synced = ::fsync(dirfd) == 0 ? 0 : errno;
  ::close(dirfd);
  if (synced != 0 && synced != EINVAL) {
    return common::Fail(SystemError("sync the directory of", synced));
  }
  return common::Ok();
}

// WriteConfig's work; the caller holds the store's lock. Logs every failure.
common::Status WriteLocked(const Config& config) {
  auto content = ComposeConfigFile(config);
  if (!content) {
    common::log::Println(content.error());
    return common::Fail(content.error());
  }
  // The file must exist and be writable: it is rewritten, never created here.
  // Non-blocking, so that a FIFO in its place cannot stall the writer.
  const int fd = ::open(kConfigFileName, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    common::Error err(SystemError("open", errno));
    common::log::Println(err);
    return common::Fail(std::move(err));
  }
  ::close(fd);

  bool replaced = false;
  auto status = ReplaceFile(TargetPath(), *content, replaced);
  if (replaced) store().newest = config;
  if (!status) common::log::Println(status.error());
  return status;
}

// LoadConfig's work; the caller holds the store's lock.
common::Result<Config> LoadLocked() {
  common::env::Guard env;
  // A file that cannot be read sets nothing and stops the files after it;
  // that is not an error of the load, which goes on with the environment.
  (void)LoadEnvFiles({kEnvFileName, kConfigFileName}, env);
  Config config;
  if (auto bound = BindConfig(config, env); !bound) return common::Fail(bound.error());
  store().newest = config;
  return config;
}

}  // namespace

common::Result<std::string> ComposeConfigFile(const Config& config) {
  const std::string peripherals = JoinPeripherals(config.Peripherals);
  if (SplitPeripherals(peripherals) != config.Peripherals) {
    return common::Fail(fmt::format(
        "cannot write {}: an entry that holds \",\", or a single blank entry, does not read back "
        "unchanged",
        kEnvPeripherals));
  }
  const std::pair<const char*, const std::string*> lines[] = {
      {kEnvIdentifier, &config.Identifier}, {kEnvActivationCode, &config.ActivationCode},
      {kEnvKavloId, &config.KavloId},       {kEnvConnectionString, &config.ConnectionString},
      {kEnvPeripherals, &peripherals},      {kEnvToken, &config.Token},
  };
  std::string content;
  EnvEntries expected;
  for (const auto& [name, value] : lines) {
    auto line = FormatEnvLine(name, *value);
    if (!line) return common::Fail(line.error());
    content += *line;
    expected.emplace(name, *value);
  }
  // Each line reads back alone; the whole file must too (a reference in one
  // value must not pick up an earlier line).
  auto parsed = ParseEnvFile(content);
  if (!parsed || *parsed != expected) {
    return common::Fail(
        fmt::format("cannot write {}: the values would not read back unchanged", kConfigFileName));
  }
  return content;
}

common::Status CreateConfig() {
  std::lock_guard lock(store().mu);
  auto content = ComposeConfigFile(Config{});
  bool replaced = false;
  auto status = ReplaceFile(kConfigFileName, *content, replaced);
  if (!status) common::log::Println(status.error());
  return status;
}

common::Status WriteConfig(Config config) {
  std::lock_guard lock(store().mu);
  return WriteLocked(config);
}

common::Result<Config> LoadConfig() {
  std::lock_guard lock(store().mu);
  return LoadLocked();
}

common::Result<Config> UpdateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lock(store().mu);
  Config config;
  if (store().newest) {
    config = *store().newest;
  } else {
    auto loaded = LoadLocked();
    if (!loaded) {
      common::log::Println(loaded.error());
      return common::Fail(loaded.error());
    }
    config = std::move(*loaded);
  }
  change(config);
  if (auto written = WriteLocked(config); !written) return common::Fail(written.error());
  return config;
}

}  // namespace kavlo
