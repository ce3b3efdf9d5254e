// The allowed-peripherals catalogue: decoding rules, lookups and the files
// that must fail, each with a text that says what and where.
#include "discovery/allowed_peripherals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace discovery {
namespace {

// The answer for a vidpid that no list holds. Its name is "N/A", which tells it from a listed row
// without a name, whose name is "".
const VidPidLookup kAbsent{std::nullopt, "N/A", false};

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed parse
// the caller goes on with an empty catalogue.
AllowedPeripherals Parse(const std::string& yaml) {
  auto c = ParseAllowedPeripherals(yaml, "allowed_peripherals.yaml");
  EXPECT_TRUE(c) << c.error().text();
  return c.value_or(AllowedPeripherals{});
}

TEST(AllowedPeripheralsTest, LookupsFollowListOrderAndFirstRow) {
  // The sample has 1a86:7584 in two lists, 03f0:0001 twice in one list, a list named scanners that
  // the format does not know, and vidpids in upper case or without leading zeros. The flags are
  // spelled in several ways, quoted and unquoted texts are mixed, and one row has no name.
  const auto c = Parse(R"(
version: 1.0
info:
  title: Shop peripherals
cashdrawers:
  - vidpid: 1a86:7584
    name: Till
    supported: yes
receiptPrinters:
  - {vidpid: "04b8:0202", name: Front printer, supported: true}
  - {vidpid: 1a86:7584, name: Also a printer, supported: true}
  - {vidpid: 04B8:0E28, name: Upper case, supported: true}
  - {vidpid: 4b8:e28, name: No zeros, supported: true}
barcodePrinters:
  - {vidpid: 0a5f:0001, name: Label, supported: off}
regularPrinters:
  - {vidpid: 03f0:0001, name: First, supported: Y}
  - {vidpid: 03f0:0001, name: Second, supported: n}
  - {vidpid: 03f0:0002, supported: ON}
  - {vidpid: 03f0:0003, name: No flag}
scanners:
  - {vidpid: 05e0:1200, name: Ignored}
)");
  // The version is unquoted and looks like a number, yet it is kept as the text "1.0".
  EXPECT_EQ(c.Version, "1.0");
  EXPECT_EQ(c.Info.Title, "Shop peripherals");
  struct Case {
    const char* vidpid;
    VidPidLookup want;
  };
  // The type comes from the list that holds the row, not from the row itself. For 1a86:7584 the
  // cash drawer row wins over the receipt printer row, and for 03f0:0001 the row named First wins,
  // so its flag is true although the second row says n.
  const Case cases[] = {
      {"1a86:7584", {"CASH_DRAWER", "Till", true}},  // also under receipt printers
      {"04b8:0202", {"RECEIPT_PRINTER", "Front printer", true}},
      {"0a5f:0001", {"BARCODE_PRINTER", "Label", false}},
      {"03f0:0001", {"REGULAR_PRINTER", "First", true}},  // the first of two rows
      {"03f0:0002", {"REGULAR_PRINTER", "", true}},       // no name: empty, not N/A
      {"03f0:0003", {"REGULAR_PRINTER", "No flag", false}},
      {"04b8:0e28", kAbsent},  // the row is written in upper case
      {"04b8:0e2", kAbsent},
      {"05e0:1200", kAbsent},  // only in a list the format does not know
      {"", kAbsent},
  };
  for (const auto& cs : cases) EXPECT_EQ(c.isVidPidValid(cs.vidpid), cs.want) << cs.vidpid;
  // The lookup folds no case and pads no zeros: 04B8:0E28 finds its row only in the spelling of
  // the file, and the lower-case form in the table above finds nothing.
  EXPECT_EQ(c.isVidPidValid("04B8:0E28").Name, "Upper case") << "compared as text";
  EXPECT_EQ(c.isVidPidValid("4b8:e28").Name, "No zeros");
}

TEST(AllowedPeripheralsTest, TextsAreTakenLiterallyAndNullsLeaveFieldsEmpty) {
  // An unquoted value is read by the field it belongs to: "yes" as a vidpid stays the text "yes",
  // and 0x1F and 1e10 are not turned into numbers. A null, written as ~, null or nothing at all,
  // leaves the field at its default, and the unknown member colour is skipped.
  const auto c = Parse(R"(
version: 2
info: ~
cashdrawers: ~
receiptPrinters:
  - vidpid: 0202:1e10
    name: 0x1F
  - vidpid: yes
    name: 1e10
  - vidpid: ~
    name: null
    supported: ~
  -
  - {vidpid: "a#b", name: "Kasse \"Süd\" # 2", colour: red}
barcodePrinters: []
)");
  EXPECT_EQ(c.Version, "2");
  // The bare dash counts as a row with default values, which is why there are five rows and not
  // four.
  ASSERT_EQ(c.ReceiptPrinters.size(), 5u);
  EXPECT_EQ(c.ReceiptPrinters[0], (PeripheralData{"0202:1e10", "0x1F", false}));
  EXPECT_EQ(c.ReceiptPrinters[1], (PeripheralData{"yes", "1e10", false}));
  EXPECT_EQ(c.ReceiptPrinters[2], (PeripheralData{"", "", false}));
  EXPECT_EQ(c.ReceiptPrinters[3], (PeripheralData{}));
  EXPECT_EQ(c.ReceiptPrinters[4], (PeripheralData{"a#b", "Kasse \"Süd\" # 2", false}));
  EXPECT_TRUE(c.Cashdrawers.empty());
}

TEST(AllowedPeripheralsTest, EveryYaml11BooleanWordIsAccepted) {
  for (const char* word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    // The .at(0) matters when a word is refused: Parse then returns an empty catalogue, and the
    // access throws, which fails the test, where [0] would be undefined behaviour.
    EXPECT_TRUE(Parse(std::string("cashdrawers: [{vidpid: a, supported: ") + word + "}]")
                    .Cashdrawers.at(0)
                    .Supported)
        << word;
  }
  for (const char* word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    EXPECT_FALSE(Parse(std::string("cashdrawers: [{vidpid: a, supported: ") + word + "}]")
                     .Cashdrawers.at(0)
                     .Supported)
        << word;
  }
}

TEST(AllowedPeripheralsTest, EmptyAndDescriptiveOnlyFilesHoldNothing) {
  // An empty document, a lone comment and a null at the top level are valid catalogues without
  // rows, not errors; Parse would report a failure otherwise.
  for (const char* yaml :
       {"", "\n# only a comment\n", "version: 1\ninfo:\n  title: t\n", "---\n", "~\n"}) {
    const auto c = Parse(yaml);
    EXPECT_EQ(c.isVidPidValid("04b8:0202"), kAbsent) << yaml;
  }
}

TEST(AllowedPeripheralsTest, BadFilesFailWithWhatAndWhere) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> texts;  // each must be in the error
  };
  const Case cases[] = {
      {"flag maybe",
       "cashdrawers:\n  - vidpid: a\n    supported: maybe\n",
       {"allowed_peripherals.yaml", "line 3", "cashdrawers[0].supported", "\"maybe\""}},
      {"quoted flag",
       "cashdrawers:\n  - {vidpid: a, supported: \"yes\"}\n",
       {"cashdrawers[0].supported"}},
      {"numeric flag", "cashdrawers:\n  - {vidpid: a, supported: 1}\n", {"supported"}},
      {"mapping as a name",
       "receiptPrinters:\n  - vidpid: a\n    name: {first: x}\n",
       {"line 3", "receiptPrinters[0].name", "a mapping where a text is expected"}},
      {"list as a vidpid",
       "receiptPrinters:\n  - vidpid: [a, b]\n",
       {"receiptPrinters[0].vidpid", "a list where a text is expected"}},
      {"scalar as a list",
       "barcodePrinters: 04b8:0202\n",
       {"line 1", "barcodePrinters", "where a list is expected"}},
      {"scalar as a row",
       "regularPrinters:\n  - 04b8:0202\n",
       {"regularPrinters[0]", "where a row (a mapping) is expected"}},
      {"mapping as info title", "info:\n  title: [x]\n", {"info.title"}},
      {"scalar as info", "info: hello\n", {"info", "where a mapping is expected"}},
      {"top level is a list", "- a\n- b\n", {"(top level)", "where a mapping is expected"}},
      {"top level is a text", "just text\n", {"(top level)"}},
      {"not YAML", "cashdrawers: [\n", {"allowed_peripherals.yaml", "line"}},
      {"bad indentation",
       "cashdrawers:\n  - vidpid: a\n   name: b\n",
       {"allowed_peripherals.yaml", "line"}},
      {"deep nesting", nullptr, {"allowed_peripherals.yaml"}},
  };
  for (const auto& c : cases) {
    // The case without a text is built here: 20000 nested lists, which have to come back as an
    // ordinary error and must not exhaust the stack.
    const std::string yaml =
        c.yaml != nullptr ? c.yaml : "info: " + std::string(20000, '[') + std::string(20000, ']');
    auto got = ParseAllowedPeripherals(yaml, "allowed_peripherals.yaml");
    ASSERT_FALSE(got) << c.name;
    for (const auto& text : c.texts) {
      // Only fragments are looked for, so the wording around them may change as long as each named
      // part stays.
      EXPECT_NE(got.error().text().find(text), std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }
}

TEST(AllowedPeripheralsTest, FilesThatCannotBeReadFailWithTheReason) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kavlo-catalogue-" + std::to_string(::getpid()));
  // Creates dir as well as a directory with a .yaml name inside it, which serves below as a path
  // that exists but cannot be read as a file.
  fs::create_directories(dir / "a-directory.yaml");
  { std::ofstream(dir / "good.yaml") << "cashdrawers:\n  - {vidpid: 1a86:7584, name: Till}\n"; }
  // The stream above is closed at the end of its block, so the row has reached the file before it
  // is loaded.
  auto good = LoadAllowedPeripherals((dir / "good.yaml").string());
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->isVidPidValid("1a86:7584").Name, "Till");

  auto missing = LoadAllowedPeripherals((dir / "missing.yaml").string());
  ASSERT_FALSE(missing);
  // The reason is the system's own error text, and the path has to stand beside it.
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos)
      << missing.error().text();
  EXPECT_NE(missing.error().text().find("missing.yaml"), std::string::npos);
  // On Linux a directory can be opened for reading and fails only when it is read, so checking the
  // open alone would not be enough to give this reason.
  auto directory = LoadAllowedPeripherals((dir / "a-directory.yaml").string());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().text().find("Is a directory"), std::string::npos)
      << directory.error().text();
  fs::remove_all(dir);
}

// The catalogue the Debian package installs on every box: it loads, and
// every row can match a device (vidpid is compared as text with the
// lower-case, zero-padded "%04x:%04x" of the bus) and is listed once.
TEST(AllowedPeripheralsTest, ThePackagedCatalogueLoadsAndEveryRowCanMatch) {
  const auto c = LoadAllowedPeripherals(KAVLO_PACKAGED_CATALOGUE);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->Cashdrawers.empty());
  EXPECT_FALSE(c->ReceiptPrinters.empty());
  // One set spans all four lists, so a vidpid listed under two types fails too. Lookups stop at
  // the first match, which means that a second row could never be found.
  std::set<std::string> seen;
  for (const auto* list :
       {&c->Cashdrawers, &c->ReceiptPrinters, &c->BarcodePrinters, &c->RegularPrinters}) {
    for (const PeripheralData& row : *list) {
      // regex_match has to cover the whole text, so an extra character, an upper-case digit or a
      // missing zero fails the row.
      EXPECT_TRUE(std::regex_match(row.Vidpid, std::regex("[0-9a-f]{4}:[0-9a-f]{4}")))
          << row.Vidpid;
      EXPECT_FALSE(row.Name.empty()) << row.Vidpid;
      EXPECT_TRUE(seen.insert(row.Vidpid).second) << row.Vidpid << " is listed twice";
    }
  }
}

}  // namespace
}  // namespace discovery
