// The catalogue of the USB devices the box handles: "allowed_peripherals.yaml"
// in the working directory, four lists (cash drawers, receipt printers,
// barcode printers, regular printers) whose rows give a device's "vid:pid",
// name and supported flag. The list a device stands in fixes its type.
//
// Loaded once by the USB monitor before it starts and never changed after,
// so lookups need no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace discovery {

inline constexpr const char* kAllowedPeripheralsFile = "allowed_peripherals.yaml";

struct Info {
  std::string Title;  // title

  bool operator==(const Info&) const = default;
};

struct PeripheralData {
  std::string Vidpid;      // vidpid: "04b8:0e28", compared as text, never normalised
  std::string Name;        // name
  bool Supported = false;  // supported

  bool operator==(const PeripheralData&) const = default;
};

// What isVidPidValid answers: the type is absent (and the name "N/A") for a
// device the catalogue does not list.
struct VidPidLookup {
  std::optional<std::string> Type;
  std::string Name;
  bool Supported = false;

  bool operator==(const VidPidLookup&) const = default;
};

struct AllowedPeripherals {
  std::string Version;                          // version
  discovery::Info Info;                         // info
  std::vector<PeripheralData> Cashdrawers;      // cashdrawers       → "CASH_DRAWER"
  std::vector<PeripheralData> ReceiptPrinters;  // receiptPrinters   → "RECEIPT_PRINTER"
  std::vector<PeripheralData> BarcodePrinters;  // barcodePrinters   → "BARCODE_PRINTER"
  std::vector<PeripheralData> RegularPrinters;  // regularPrinters   → "REGULAR_PRINTER"

  // The first row equal to `vidpid`, walking the lists in the order above
  // (so a device listed twice takes the first list's type and the first
  // row's name and flag); absent, "N/A", false when none is.
  VidPidLookup isVidPidValid(std::string_view vidpid) const;

  bool operator==(const AllowedPeripherals&) const = default;
};

// Decodes a catalogue. Lenient about keys: unknown ones are ignored, missing
// ones and nulls leave their field empty (text "", list empty, flag false).
// A text field takes a plain scalar literally (0202, 1e10 and yes stay
// text). `supported` takes exactly the YAML 1.1 boolean words (y, yes, true,
// on, n, no, false, off, each in lower case, capitalised or upper case).
// Fails, naming the file, the place (line, column, key path) and what was
// wrong, on YAML that does not parse, a value of the wrong kind (a mapping
// where a text is expected, a scalar where a list is expected) or a
// `supported` that is no boolean. `name` is used in error texts only.
common::Result<AllowedPeripherals> ParseAllowedPeripherals(std::string_view content,
                                                           std::string_view name);

// Reads the catalogue file's bytes; a file that cannot be read (missing,
// unreadable, a directory) fails with the system's reason.
common::Result<std::string> ReadCatalogueFile(const std::string& path);

// Reads and decodes the catalogue file at `path`; a file that cannot be read
// (missing, unreadable, a directory) fails with the system's reason.
common::Result<AllowedPeripherals> LoadAllowedPeripherals(
    const std::string& path = kAllowedPeripheralsFile);

}  // namespace discovery
