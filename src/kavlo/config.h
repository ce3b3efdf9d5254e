// The box's settings and enrolment results: the Config record, its
// environment names, and the file "kavlo.conf" in the working directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kavlo {

struct Config {
  std::string ConnectionString;
  std::string KavloId;
  std::string Identifier;
  std::string ActivationCode;
  std::vector<std::string> Peripherals;
  std::string Token;
  std::string CoreApiUrl;

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kConfigFileName = "kavlo.conf";
inline constexpr const char* kEnvFileName = ".env";

// The environment names of the fields (see EnvNameOf in "kavlo/binder.h").
inline constexpr const char* kEnvConnectionString = "KAVLO_CONNECTION_STRING";
inline constexpr const char* kEnvKavloId = "KAVLO_KAVLO_ID";
inline constexpr const char* kEnvIdentifier = "KAVLO_IDENTIFIER";
inline constexpr const char* kEnvActivationCode = "KAVLO_ACTIVATION_CODE";
inline constexpr const char* kEnvPeripherals = "KAVLO_PERIPHERALS";
inline constexpr const char* kEnvToken = "KAVLO_TOKEN";
inline constexpr const char* kEnvCoreApiUrl = "KAVLO_CORE_API_URL";

// The content that WriteConfig stores for `config`: six lines, in the order
// KAVLO_IDENTIFIER, KAVLO_ACTIVATION_CODE, KAVLO_KAVLO_ID,
// KAVLO_CONNECTION_STRING, KAVLO_PERIPHERALS (entries joined with ","),
// KAVLO_TOKEN. Ordinary values are written as they are; others quoted so that
// they read back unchanged. Fails, naming the variable, when a value cannot be
// stored so (a NUL byte, a line too long, a Peripherals entry holding ",").
common::Result<std::string> ComposeConfigFile(const Config& config);

// The configuration store: one lock around every load and write of
// "kavlo.conf", and the newest record, which it alone keeps. The newest
// record is the one last loaded, written or changed, including a change whose
// write failed: such values are kept as not yet on disk, every later load
// keeps them, and the next write that succeeds stores them with the rest (a
// value the file cannot hold fails every write until a change replaces it).
// The Supervisor's live record is the one LoadConfig returns.
//
// The file is always replaced whole: the new content goes to a temporary file
// ".kavlo.conf.XXXXXX" beside it (mode 0600), which is flushed to disk and
// renamed over it, and the directory is flushed. A process killed meanwhile
// leaves the old or the new file, and at most that one temporary file, which
// RemoveLeftoverTempFiles takes away at the next start.

// Removes the temporary files ".kavlo.conf.XXXXXX" that a process killed
// while writing left beside the file (beside the file a symbolic link
// "kavlo.conf" names). Start-up calls it before anything else touches the
// store. Logs each file it cannot remove, and a directory it cannot list;
// nothing else. Loads nothing.
void RemoveLeftoverTempFiles();

// Creates "kavlo.conf" with the six empty keys, mode 0600, complete or not at
// all (a file of that name is replaced; start-up calls this only when there is
// none), and starts the store afresh: nothing loaded, nothing unsaved. Logs
// and returns the error when the file cannot be created or written ("create
// kavlo.conf: Permission denied"); whatever had that name stays as it was,
// and no temporary file is left. A failed flush of the directory after the
// file is in place is logged and is not an error.
common::Status CreateConfig();

// Makes `config` the store's newest record and replaces the content of the
// existing "kavlo.conf" with its six lines (CoreApiUrl is not stored); a
// symbolic link is written through. Fails (and logs) when the file does not
// exist or cannot be opened for writing, when the new content cannot be
// written, or when a value cannot be stored so that it reads back unchanged;
// the file is then left as it was, and `config` stays the newest record, not
// yet on disk. A failed flush of the directory after the rename is logged and
// is not an error: the file holds the new content. Does not reload.
common::Status WriteConfig(Config config);

// Reads ".env" then "kavlo.conf" into the process environment and binds the
// environment to a Config ("required key %s missing value" when a variable
// is not set), all under one hold of the environment lock, so that no reader
// of the environment sees part of a load. A file that is missing or malformed
// sets nothing and stops the files after it, silently. Values not yet on disk
// (see WriteConfig) win over the files: they are put into the environment too
// and stay in the record. Logs nothing. The bound record becomes the store's
// newest record; on failure the newest record stays as it was.
common::Result<Config> LoadConfig();

// Applies `change` to the newest record (loading first when nothing was
// loaded or written yet) and writes it, all under the store's lock, so that a
// change made by one thread never erases a value another thread wrote in
// between. Returns the record written. On failure logs and returns the error;
// when the load failed nothing changed, otherwise the changed record is the
// newest, not yet on disk, as for WriteConfig. Does not reload the
// environment.
common::Result<Config> UpdateConfig(const std::function<void(Config&)>& change);

}  // namespace kavlo
