/*
 * Runs ParseFlags over tables of argument lists, with the program name passed apart from them, and
 * compares the outcome with the parsed flag or the message. The three tests cover the three
 * outcomes checked here: Run, Help and Error.
 */
#include "supervisor/flags.h"

#include <gtest/gtest.h>

using supervisor::FlagParse;
using supervisor::ParseFlags;
using Outcome = FlagParse::Outcome;

namespace {
const std::string kUsage = "Usage of kavlo:\n  -v\toutput log to stdout\n";
}

// The last setting counts, so "-v" followed by "-v=false" ends as false. A lone "-" is a plain
// argument, not a syntax error.
TEST(Flags, VerboseForms) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
  } cases[] = {
      {{}, false},
      {{"-v"}, true},
      {{"--v"}, true},
      {{"-v=true"}, true},
      {{"-v=1"}, true},
      {{"--v=T"}, true},
      {{"-v=false"}, false},
      {{"-v", "-v=false"}, false},
      {{"-v=0"}, false},
      {{"-v", "rest", "-x"}, true},  // options end at the first plain argument
      {{"--", "-x"}, false},         // and after "--"
      {{"-"}, false},
  };
  for (const auto& c : cases) {
    const FlagParse p = ParseFlags("kavlo", c.args);
    EXPECT_EQ(p.outcome, Outcome::Run) << testing::PrintToString(c.args);
    EXPECT_EQ(p.flags.verbose, c.verbose) << testing::PrintToString(c.args);
  }
}

TEST(Flags, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    const FlagParse p = ParseFlags("kavlo", {arg});
    EXPECT_EQ(p.outcome, Outcome::Help) << arg;
    EXPECT_EQ(p.message, kUsage) << arg;
  }
}

// An undefined flag is named with one dash and without its value: "--verbose" gives "-verbose" and
// "-x=1" gives "-x". A syntax error repeats the argument as typed. A valid "-v" before the bad
// flag does not save the parse.
TEST(Flags, ErrorsGiveALineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--verbose"}, "flag provided but not defined: -verbose"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    const FlagParse p = ParseFlags("kavlo", c.args);
    EXPECT_EQ(p.outcome, Outcome::Error) << testing::PrintToString(c.args);
    EXPECT_EQ(p.message, c.line + "\n" + kUsage) << testing::PrintToString(c.args);
  }
}
