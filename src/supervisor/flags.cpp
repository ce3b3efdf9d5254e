/*
 * Reads the arguments left to right into one result, where a later -v overrides an earlier one. A
 * help request or the first error ends the parse at once, with the usage text in the message;
 * nothing is printed here.
 */
#include "supervisor/flags.h"

#include <fmt/format.h>

#include <optional>

namespace supervisor {
namespace {

constexpr const char* kVerboseUsage = "output log to stdout";

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -v\t{}\n", program, kVerboseUsage);
}

// An empty result means an unknown spelling, such as "yes" or the empty value of "-v=", and not
// false.
std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Starts from a fresh result, so a -v accepted earlier is dropped.
FlagParse Failure(const std::string& program, const std::string& line) {
  FlagParse r;
  r.outcome = FlagParse::Outcome::Error;
  r.message = line + "\n" + Usage(program);
  return r;
}

}  // namespace

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse result;
  for (const std::string& arg : args) {
    // Options end at the first argument that is not one, or after "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--"
      name = name.substr(1);
    }
    // One or two dashes are gone by now: "---v" leaves "-v" and is refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v") {
      // A bare -v never takes the next argument: in "-v false", "false" ends the options and
      // verbose stays true.
      if (!value) {
        result.flags.verbose = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return Failure(program,
                       fmt::format("invalid boolean value \"{}\" for -v: parse error", *value));
      }
      result.flags.verbose = *b;
      continue;
    }
    if (name == "h" || name == "help") {
      result.outcome = FlagParse::Outcome::Help;
      result.message = Usage(program);
      return result;
    }
    return Failure(program, "flag provided but not defined: -" + name);
  }
  return result;
}

}  // namespace supervisor
