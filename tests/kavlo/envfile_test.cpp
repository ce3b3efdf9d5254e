#include "kavlo/envfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/env.h"
#include "fixture.h"

namespace kavlo {
namespace {

using Entries = EnvEntries;

struct ReadCase {
  const char* what;
  std::string content;
  Entries want;
  const char* error = nullptr;  // set when the file must fail
};

std::string Line(std::size_t bytes, char fill = 'x') {
  return "A=" + std::string(bytes - 2, fill) + "\n";
}

// The reading rules, one case per rule or per interplay of rules.
const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"plain names and values", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"empty file", "", {}},
      {"CRLF line ends", "A=1\r\nB=\"x\"\r\n", {{"A", "1"}, {"B", "x"}}},
      {"blank and comment lines skipped", "# c\n\n  \t \n   # indented = no\nA=1\n", {{"A", "1"}}},
      {"comment after a value", "A=1 # comment\n", {{"A", "1"}}},
      {"comment right after the value", "A=1#comment\n", {{"A", "1"}}},
      {"hash inside double quotes", "A=\"a#b\"\n", {{"A", "a#b"}}},
      {"hash inside single quotes", "A='a#b#c'\n", {{"A", "a#b#c"}}},
      {"comment after a quoted hash", "A=\"a#b\" # c\n", {{"A", "a#b"}}},
      {"a comment piece with one quote opens a quotation", "A=v # it's\n", {{"A", "v # it's"}}},
      {"a piece with two quotes neither opens nor closes", "A=\"a\"#b\"\"\n", {{"A", "a"}}},
      {"empty value", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"colon separator", "A: 1\nB:2\n", {{"A", "1"}, {"B", "2"}}},
      {"colon before the first equals sign", "A:b=c\n", {{"A", "b=c"}}},
      {"colon after the first equals sign",
       "URL=amqps://u:p@h:5671/v\n",
       {{"URL", "amqps://u:p@h:5671/v"}}},
      {"export prefix", "export A=1\nexport \t B = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export without white space is part of the name",
       "exporter=1\nexport=2\n",
       {{"exporter", "1"}, {"export", "2"}}},
      {"white space around the name", "  \tA \t=1\n", {{"A", "1"}}},
      {"only spaces are trimmed from a value",
       "A=  x y  \nB=\tx\t\n",
       {{"A", "x y"}, {"B", "\tx\t"}}},
      {"one-character values are taken unchanged",
       "A=\"\nB='\nC=$\n",
       {{"A", "\""}, {"B", "'"}, {"C", "$"}}},
      {"single quotes are literal",
       "B=x\nA='a\\nb $B ${B} \\$B \"'\n",
       {{"B", "x"}, {"A", "a\\nb $B ${B} \\$B \""}}},
      {"double-quote escapes",
       R"(A="l1\nl2\rl3"
B="q\"q"
C="back\\slash"
D="\q\#"
E="\\n"
F="end\"
)",
       {{"A", "l1\nl2\rl3"},
        {"B", "q\"q"},
        {"C", "back\\slash"},
        {"D", "q#"},
        {"E", "\\n"},
        {"F", "end\\"}}},
      {"escapes only inside double quotes", "A=a\\nb\n", {{"A", "a\\nb"}}},
      {"quotes must enclose the value", "A=\"x\" y\nB='x\n", {{"A", "\"x\" y"}, {"B", "'x"}}},
      {"references to earlier lines",
       "B=x\nA=$B-${B}-\"$B\"\nC=\"${B}y\"\n",
       {{"B", "x"}, {"A", "x-x-\"x\""}, {"C", "xy"}}},
      {"a reference to no earlier line is empty",
       "A=[$NOPE]\nB=$C\nC=c\n",
       {{"A", "[]"}, {"B", ""}, {"C", "c"}}},
      {"a reference to the name itself sees its earlier value", "A=1\nA=$A$A\n", {{"A", "11"}}},
      {"a backslash keeps a reference as written",
       "B=x\nA=\\$B \\${B}\nC=\"\\$B\"\n",
       {{"B", "x"}, {"A", "$B ${B}"}, {"C", "$B"}}},
      {"an escaped backslash before a reference",
       "B=x\nA=\"\\\\$B\"\nC=\"\\\\\\$B\"\n",
       {{"B", "x"}, {"A", "$B"}, {"C", "\\$B"}}},
      {"a dollar sign without a name stays",
       "b=1\nA=$b ${b} ${B $ $-\nC=\\$x\n",
       {{"b", "1"}, {"A", "$b ${b} ${B $ $-"}, {"C", "\\$x"}}},
      {"a later line replaces an earlier one", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"a line without a separator fails the file",
       "A=1\nno separator here\nB=2\n",
       {},
       kNoSeparatorError},
      {"a commented-out separator does not count", "A=1\nB # =2\n", {}, kNoSeparatorError},
      {"a line of the longest length",
       Line(kMaxEnvLineBytes) + "B=1\n",
       {{"A", std::string(kMaxEnvLineBytes - 2, 'x')}, {"B", "1"}}},
      {"a line one byte too long fails the file",
       "B=1\n" + Line(kMaxEnvLineBytes + 1),
       {},
       "line 2 is longer than 65535 bytes"},
      {"an over-long comment line fails the file too",
       "#" + std::string(kMaxEnvLineBytes, 'c') + "\nA=1\n",
       {},
       "line 1 is longer than 65535 bytes"},
      {"binary bytes",
       std::string("A=\x01\xff\x7f", 5) + "\nB=" + std::string("x\0y", 3) + "\n",
       {{"A", "\x01\xff\x7f"}, {"B", std::string("x\0y", 3)}}},
  };
  return cases;
}

TEST(EnvFileRead, Rules) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.what);
    auto got = ParseEnvFile(c.content);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Arbitrary bytes, heavy in the characters the rules look at, never crash the
// reader or make it read out of bounds (the sanitizer builds watch).
TEST(EnvFileRead, ArbitraryBytesNeverCrash) {
  const std::string alphabet = std::string("=:#'\"\\$ {}\n\r\tAB_1ex") + std::string("\0\xff", 2);
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 120);
  for (int round = 0; round < 20000; ++round) {
    std::string content(length(rng), ' ');
    for (char& ch : content) ch = alphabet[pick(rng)];
    auto got = ParseEnvFile(content);
    if (!got) {
      EXPECT_EQ(got.error().text(), kNoSeparatorError) << content;
    }
  }
}

// Every value either gets a line that reads back as exactly that value, or is
// refused; only a NUL byte, a line too long, or a "#" is ever refused.
TEST(EnvFileWrite, LinesReadBackOrAreRefused) {
  struct Case {
    const char* what;
    std::string value;
    std::string line;  // the exact line, when it matters
  } cases[] = {
      {"empty", "", "KAVLO_TEST_A=\n"},
      {"ordinary", "amqps://user:pa=ss@host:5671/vhost?x=1", ""},
      {"ordinary inner spaces", "a b\tc", "KAVLO_TEST_A=a b\tc\n"},
      {"hash", "a#b", "KAVLO_TEST_A=\"a#b\"\n"},
      {"quotes", "\"q\" 'q'", ""},
      {"enclosing double quotes", "\"x\"", ""},
      {"enclosing single quotes", "'x'", ""},
      {"backslashes", "a\\b\\\\c\\", ""},
      {"backslash-n text", "\\n\\r", ""},
      {"line breaks", "l1\nl2\r\nl3\r", "KAVLO_TEST_A=\"l1\\nl2\\r\\nl3\\r\"\n"},
      {"references", "$KAVLO_TEST_A ${X} $1", "KAVLO_TEST_A=\"\\$KAVLO_TEST_A \\${X} \\$1\"\n"},
      {"dollar signs that are not references", "$ $a ${x} ${X $", ""},
      {"backslash before a reference", "\\$X \\${Y}", ""},
      {"backslash before a dollar sign that is no reference", "\\$ \\$x", ""},
      {"spaces at the ends", "  x  ", "KAVLO_TEST_A=\"  x  \"\n"},
      {"tabs at the ends", "\tx\t", ""},
      {"one quote", "\"", ""},
      {"one dollar sign", "$", ""},
      {"hash in quotes of both kinds", "a\"#b\"", "KAVLO_TEST_A='a\"#b\"'\n"},
      {"comment-like text", "v # it's", ""},
      {"binary bytes", "\x01\x7f\xff\xfe", "KAVLO_TEST_A=\x01\x7f\xff\xfe\n"},
      {"longest value", std::string(kMaxEnvLineBytes - 13, 'v'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = FormatEnvLine("KAVLO_TEST_A", c.value);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    if (!c.line.empty()) {
      EXPECT_EQ(*line, c.line);
    }
    auto back = ParseEnvFile(*line);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, (Entries{{"KAVLO_TEST_A", c.value}}));
  }

  struct Refused {
    const char* what;
    std::string value;
    const char* error;
  } refused[] = {
      {"NUL byte", std::string("a\0b", 3),
       "cannot write KAVLO_TEST_A: the value holds a NUL byte, which the file cannot store"},
      {"too long", std::string(kMaxEnvLineBytes - 12, 'v'),
       "cannot write KAVLO_TEST_A: the value does not fit in one line of 65535 bytes"},
      {"too long once quoted", std::string(kMaxEnvLineBytes - 14, 'v') + "#",
       "cannot write KAVLO_TEST_A: the value does not fit in one line of 65535 bytes"},
      // Double quotes lose the piece after "#" (the pieces hold two quotes
      // each); single quotes would keep it but cannot carry a line break.
      {"hash that only single quotes keep, with a line break", "a\"#b\"\n",
       "cannot write KAVLO_TEST_A: no form of the file reads the value back unchanged"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto line = FormatEnvLine("KAVLO_TEST_A", r.value);
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(line.error().text(), r.error);
  }
}

TEST(EnvFileWrite, ArbitraryValuesReadBackOrAreRefusedForAReason) {
  const std::string alphabet = "#'\"\\${}\n\r\t ABx_=:";
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string value(length(rng), ' ');
    for (char& ch : value) ch = alphabet[pick(rng)];
    auto line = FormatEnvLine("KAVLO_TEST_A", value);
    if (!line) {
      // Only comment removal can defeat every form.
      EXPECT_NE(value.find('#'), std::string::npos) << value;
      continue;
    }
    auto back = ParseEnvFile(*line);
    ASSERT_TRUE(back.has_value()) << *line;
    EXPECT_EQ(*back, (Entries{{"KAVLO_TEST_A", value}})) << *line;
  }
}

class EnvFileLoad : public testing::WorkDirTest {
 protected:
  // Loads as the configuration store does: under one hold of the lock.
  static common::Status Load(const std::vector<std::string>& paths) {
    common::env::Guard env;
    return LoadEnvFiles(paths, env);
  }
};

TEST_F(EnvFileLoad, FilesInOrderLaterWinsAndReplacesTheEnvironment) {
  common::env::Set("KAVLO_TEST_C", "from the process");
  WriteFile(".env", "KAVLO_TEST_A=env\nKAVLO_TEST_B=env\n");
  WriteFile("kavlo.conf", "KAVLO_TEST_B=conf\nKAVLO_TEST_C=conf\n");
  ASSERT_TRUE(Load({".env", "kavlo.conf"}).has_value());
  EXPECT_EQ(common::env::Get("KAVLO_TEST_A"), "env");
  EXPECT_EQ(common::env::Get("KAVLO_TEST_B"), "conf");
  EXPECT_EQ(common::env::Get("KAVLO_TEST_C"), "conf");
}

TEST_F(EnvFileLoad, ExpansionSeesTheFileNotTheEnvironment) {
  common::env::Set("KAVLO_TEST_FROM_ENV", "outside");
  WriteFile(".env", "KAVLO_TEST_A=[$KAVLO_TEST_FROM_ENV]\n");
  ASSERT_TRUE(Load({".env"}).has_value());
  EXPECT_EQ(common::env::Get("KAVLO_TEST_A"), "[]");
}

TEST_F(EnvFileLoad, AFailedFileSetsNothingAndStopsTheFilesAfterIt) {
  struct Case {
    const char* what;
    const char* env;   // nullptr: no ".env"
    const char* conf;  // nullptr: no "kavlo.conf"
    std::optional<std::string> wantA, wantB;
  } cases[] = {
      {"malformed kavlo.conf", "KAVLO_TEST_A=env\n", "KAVLO_TEST_B=conf\nstray\n", "env",
       std::nullopt},
      {"missing .env", nullptr, "KAVLO_TEST_B=conf\n", std::nullopt, std::nullopt},
      {"malformed .env", "KAVLO_TEST_A=env\nstray\n", "KAVLO_TEST_B=conf\n", std::nullopt,
       std::nullopt},
      {"missing kavlo.conf", "KAVLO_TEST_A=env\n", nullptr, "env", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ClearKavloEnvironment();
    std::filesystem::remove(".env");
    std::filesystem::remove("kavlo.conf");
    if (c.env) WriteFile(".env", c.env);
    if (c.conf) WriteFile("kavlo.conf", c.conf);
    auto status = Load({".env", "kavlo.conf"});
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(common::env::Get("KAVLO_TEST_A"), c.wantA);
    EXPECT_EQ(common::env::Get("KAVLO_TEST_B"), c.wantB);
  }
}

TEST_F(EnvFileLoad, ValuesStayWhenAFileLaterFails) {
  WriteFile(".env", "KAVLO_TEST_A=first\n");
  ASSERT_TRUE(Load({".env"}).has_value());
  WriteFile(".env", "KAVLO_TEST_A=second\nbroken\n");
  EXPECT_FALSE(Load({".env"}).has_value());
  EXPECT_EQ(common::env::Get("KAVLO_TEST_A"), "first");
}

TEST_F(EnvFileLoad, FilesThatAreNotRegularFailWithoutHanging) {
  ASSERT_EQ(::mkdir(".env", 0700), 0);
  auto dir = Load({".env"});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "read .env: not a regular file");

  ASSERT_EQ(::mkfifo("kavlo.conf", 0600), 0);
  auto fifo = Load({"kavlo.conf"});
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text(), "read kavlo.conf: not a regular file");
}

TEST_F(EnvFileLoad, NamesAndValuesTheEnvironmentCannotHoldAreLeftOut) {
  using namespace std::string_literals;
  WriteFile(".env", "=empty name\nexport =also empty\nKAVLO_TEST_A=a\0b\nKAVLO_TEST_B=b\n"s);
  ASSERT_TRUE(Load({".env"}).has_value());
  EXPECT_EQ(common::env::Get("KAVLO_TEST_A"), std::nullopt);
  EXPECT_EQ(common::env::Get("KAVLO_TEST_B"), "b");
}

}  // namespace
}  // namespace kavlo
