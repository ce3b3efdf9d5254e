#include "kavlo/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
// the newest record, the one last loaded, written or changed. `unsaved`: the
// newest record holds values that the file does not (its write failed).
struct Store {
  std::mutex mu;
  std::optional<Config> newest;
  bool unsaved = false;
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

// The six stored variables of `config` with their values, in file order.
std::array<std::pair<const char*, std::string>, 6> StoredValues(const Config& config) {
  return {{
      {kEnvIdentifier, config.Identifier},
      {kEnvActivationCode, config.ActivationCode},
      {kEnvKavloId, config.KavloId},
      {kEnvConnectionString, config.ConnectionString},
      {kEnvPeripherals, JoinPeripherals(config.Peripherals)},
      {kEnvToken, config.Token},
  }};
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

// The directory of a path and the name in it.
struct PathParts {
  std::string dir;
  std::string base;
};

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The temporary files of `base` are ".BASE.XXXXXX", the X replaced by
// mkostemp with letters and digits.
constexpr std::size_t kTempSuffixLength = 6;

bool IsTempFileOf(std::string_view name, std::string_view base) {
  const std::size_t prefix = base.size() + 2;  // the two dots
  if (name.size() != prefix + kTempSuffixLength || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[prefix - 1] != '.') {
    return false;
  }
  for (const char c : name.substr(prefix)) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

// Replaces the file at `target` with `content` so that it never holds
// anything but the old or the new content: the content goes to a new file in
// the same directory, created with mode 0600, flushed to disk and renamed
// over the target; a failure until then leaves the target as it was and
// removes the new file. Then the directory is flushed, so that the rename
// outlives a power cut; the file already holds the new content then, so a
// failure of that flush is logged and the replacement counts as done.
common::Status ReplaceFile(const std::string& target, std::string_view content) {
  const PathParts parts = SplitPath(target);
  std::string temp =
      fmt::format("{}/.{}.{}", parts.dir, parts.base, std::string(kTempSuffixLength, 'X'));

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

  const int dirfd = ::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // EINVAL: the file system cannot flush a directory; nothing more to do.
  const int synced = dirfd < 0 ? errno : (::fsync(dirfd) == 0 ? 0 : errno);
  if (dirfd >= 0) ::close(dirfd);
  if (synced != 0 && synced != EINVAL) {
    common::log::Println(SystemError("sync the directory of", synced));
  }
  return common::Ok();
}

// Replaces the content of the existing file; the caller holds the store's
// lock. Logs nothing but a failed flush of the directory.
common::Status WriteFileLocked(std::string_view content) {
  // The file must exist and be writable: it is rewritten, never created here.
  // Non-blocking, so that a FIFO in its place cannot stall the writer.
  const int fd = ::open(kConfigFileName, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Fail(SystemError("open", errno));
  ::close(fd);
  return ReplaceFile(TargetPath(), content);
}

// WriteConfig's work; the caller holds the store's lock. `config` becomes
// the newest record whether or not it reaches the file. Logs every failure.
common::Status SaveLocked(const Config& config) {
  store().newest = config;
  store().unsaved = true;
  auto content = ComposeConfigFile(config);
  common::Status written = content ? WriteFileLocked(*content) : common::Fail(content.error());
  if (!written) {
    common::log::Println(written.error());
    return written;
  }
  store().unsaved = false;
  return common::Ok();
}

// LoadConfig's work; the caller holds the store's lock.
common::Result<Config> LoadLocked() {
  common::env::Guard env;
  // A file that cannot be read sets nothing and stops the files after it;
  // that is not an error of the load, which goes on with the environment.
  (void)LoadEnvFiles({kEnvFileName, kConfigFileName}, env);
  if (store().unsaved) {
    // Newer than the file: the environment shows them as well (a value it
    // cannot hold, one with a NUL byte, is cut there but kept in the record).
    for (const auto& [name, value] : StoredValues(*store().newest)) env.Set(name, value);
  }
  Config config;
  if (auto bound = BindConfig(config, env); !bound) return common::Fail(bound.error());
  if (store().unsaved) {
    Config newest = *store().newest;
    newest.CoreApiUrl = std::move(config.CoreApiUrl);  // never stored: the load's
    config = std::move(newest);
  }
  store().newest = config;
  return config;
}

}  // namespace

common::Result<std::string> ComposeConfigFile(const Config& config) {
  if (SplitPeripherals(JoinPeripherals(config.Peripherals)) != config.Peripherals) {
    return common::Fail(fmt::format(
        "cannot write {}: an entry that holds \",\", or a single blank entry, does not read back "
        "unchanged",
        kEnvPeripherals));
  }
  std::string content;
  EnvEntries expected;
  for (const auto& [name, value] : StoredValues(config)) {
    auto line = FormatEnvLine(name, value);
    if (!line) return common::Fail(line.error());
    content += *line;
    expected.emplace(name, value);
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

void RemoveLeftoverTempFiles() {
  std::lock_guard lock(store().mu);
  const PathParts parts = SplitPath(TargetPath());
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) {
    common::log::Println(SystemError("list the directory of", errno));
    return;
  }
  // A name is unlinked only when it is still a regular file of that pattern.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!IsTempFileOf(name, parts.base)) continue;
    const std::string path = parts.dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      common::log::Println(fmt::format("remove {}: {}", path, std::strerror(errno)));
    }
  }
  ::closedir(dir);
}

common::Status CreateConfig() {
  std::lock_guard lock(store().mu);
  store().newest.reset();
  store().unsaved = false;
  auto content = ComposeConfigFile(Config{});
  auto status = ReplaceFile(kConfigFileName, *content);
  if (!status) common::log::Println(status.error());
  return status;
}

common::Status WriteConfig(Config config) {
  std::lock_guard lock(store().mu);
  return SaveLocked(config);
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
  if (auto written = SaveLocked(config); !written) return common::Fail(written.error());
  return config;
}

}  // namespace kavlo
