// The allowed-peripherals catalogue on arbitrary bytes. Beyond "no crash"
// (yaml-cpp throws on bad input; the loader must turn every throw into an
// error), it checks that:
//  - a failure names the file;
//  - in a catalogue that loads, every row is found by its own vidpid, with
//    the type of the first list that holds that vidpid and the name and flag
//    of that list's first such row;
//  - a vidpid that no row holds is answered absent, "N/A", false.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/allowed_peripherals.h"
#include "fuzz_check.h"

namespace {

using discovery::PeripheralData;
using fuzz::Require;

// The first row with `vidpid` in the lists, in lookup order.
std::optional<discovery::VidPidLookup> Expected(const discovery::AllowedPeripherals& c,
                                                const std::string& vidpid) {
  const std::pair<const std::vector<PeripheralData>*, const char*> lists[] = {
      {&c.Cashdrawers, "CASH_DRAWER"},
      {&c.ReceiptPrinters, "RECEIPT_PRINTER"},
      {&c.BarcodePrinters, "BARCODE_PRINTER"},
      {&c.RegularPrinters, "REGULAR_PRINTER"},
  };
  for (const auto& [rows, type] : lists) {
    for (const auto& row : *rows) {
      if (row.Vidpid == vidpid) return discovery::VidPidLookup{type, row.Name, row.Supported};
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto loaded = discovery::ParseAllowedPeripherals(fuzz::AsText(data, size), "fuzz.yaml");
  if (!loaded) {
    Require(loaded.error().text().rfind("fuzz.yaml", 0) == 0, "a load error names the file");
    return 0;
  }
  const auto& c = *loaded;
  for (const auto* rows :
       {&c.Cashdrawers, &c.ReceiptPrinters, &c.BarcodePrinters, &c.RegularPrinters}) {
    for (const auto& row : *rows) {
      const auto want = Expected(c, row.Vidpid);
      Require(want.has_value() && c.isVidPidValid(row.Vidpid) == *want,
              "a row is found by its vidpid, first list and first row winning");
    }
  }
  const std::string unknown = "no row holds this vidpid \x01";
  if (!Expected(c, unknown)) {
    Require(c.isVidPidValid(unknown) == discovery::VidPidLookup{std::nullopt, "N/A", false},
            "an unknown vidpid is absent, N/A, false");
  }
  return 0;
}
