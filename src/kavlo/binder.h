// Binding the process environment to Config: each field has an environment
// name made from the field name, and the fields are bound in their order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/result.h"
#include "kavlo/config.h"

namespace kavlo {

// A field of Config and the environment variable that fills it.
struct ConfigField {
  std::string_view field;
  std::string_view env;
};

// Every field of Config, in binding order (the order of the record).
inline constexpr std::array<ConfigField, 7> kConfigFields{{
    {"ConnectionString", kEnvConnectionString},
    {"KavloId", kEnvKavloId},
    {"Identifier", kEnvIdentifier},
    {"ActivationCode", kEnvActivationCode},
    {"Peripherals", kEnvPeripherals},
    {"Token", kEnvToken},
    {"CoreApiUrl", kEnvCoreApiUrl},
}};

// The environment name of a field: "KAVLO_" and the field name cut into words
// where a lower-case letter or digit is followed by a capital (a run of
// capitals stays one word, but its last capital starts the next word when a
// lower-case letter follows), joined by "_" and upper-cased:
// "KavloId" -> "KAVLO_KAVLO_ID", "HTTPServer" -> "KAVLO_HTTP_SERVER".
std::string EnvNameOf(std::string_view field);

// The list that a KAVLO_PERIPHERALS value gives: empty for an empty or
// white-space-only value, else the pieces between every ",", untrimmed.
std::vector<std::string> SplitPeripherals(std::string_view value);

// Fills `config` from the process environment, read through `env`, field by
// field in binding order. A variable that is not set at all stops the binding with "required
// key NAME missing value"; the fields before it keep the values just
// assigned, the fields after it are untouched. A set but empty variable is
// accepted.
common::Status BindConfig(Config& config, const common::env::Guard& env);

}  // namespace kavlo
