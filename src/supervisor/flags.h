// The daemon's one command-line option, -v, parsed with the usual
// single-dash syntax: "-v", "--v", "-v=true", "-v=false".
#pragma once

#include <string>
#include <vector>

namespace supervisor {

struct Flags {
  bool verbose = false;
};

struct FlagParse {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Flags flags;
  // What to write to standard error before exiting (Help and Error).
  std::string message;
};

// Parses the arguments after the program name; `program` names it in the usage text.
FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace supervisor
