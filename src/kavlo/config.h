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

// Creates "kavlo.conf" with the six empty keys, mode 0600, complete or not at
// all (a file of that name is replaced; start-up calls this only when there is
// none). Logs and returns the error when the file cannot be created or
// written ("create kavlo.conf: Permission denied").
common::Status CreateConfig();

// Replaces the content of the existing "kavlo.conf" with the six lines of
// `config` (CoreApiUrl is not stored), atomically: a new file beside it, mode
// 0600, flushed and renamed over it; a symbolic link is written through. Fails
// (and logs) when the file does not exist or cannot be opened for writing,
// when the new content cannot be written, or when a value cannot be stored so
// that it reads back unchanged; the previous file is then left as it was.
// Does not reload; `config` becomes the store's newest record.
common::Status WriteConfig(Config config);

// Reads ".env" then "kavlo.conf" into the process environment and binds the
// environment to a Config ("required key %s missing value" when a variable
// is not set), all under one hold of the environment lock, so that no reader
// of the environment sees part of a load. A file that is missing or malformed
// sets nothing and stops the files after it, silently. Logs nothing. The bound record becomes the
// store's newest record. Serialised with WriteConfig and UpdateConfig.
common::Result<Config> LoadConfig();

// Applies `change` to the newest record (the last one loaded or written,
// whichever is later) and writes it, all under the store's lock, so that a
// change made by one thread never erases a value another thread wrote in
// between. When nothing was loaded or written yet, loads first. Returns the
// record written; on failure logs and returns the error, and the newest record
// stays as it was. Does not reload the environment.
common::Result<Config> UpdateConfig(const std::function<void(Config&)>& change);

}  // namespace kavlo
