/*
 * Turns the YAML catalogue into an AllowedPeripherals and answers lookups in it.
 * LoadAllowedPeripherals reads the file's bytes and hands them to ParseAllowedPeripherals, which
 * has Decode walk the node tree through Text, Flag and Rows. These helpers report a bad value by
 * throwing CatalogueError with its key path, and the catch blocks of ParseAllowedPeripherals turn
 * it and the YAML library's exceptions into an error result. The first bad value ends the
 * decoding, so no half-filled catalogue is returned.
 */
#include "discovery/allowed_peripherals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace discovery {

namespace {

// A value of the wrong kind, or a flag that is no boolean: the message names
// the place so that a person can mend the file.
struct CatalogueError {
  YAML::Mark mark;
  std::string path;  // the keys leading to the value, "receiptPrinters[2].name"
  std::string what;
};

std::string KindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return fmt::format("the value \"{}\"", node.Scalar());
    default:
      return "nothing";
  }
}

// The value of `key` in a mapping; an undefined node when the key is absent.
// Keys compare exactly (case-sensitive); keys that are not plain texts never
// match.
YAML::Node ValueOf(const YAML::Node& map, std::string_view key) {
  for (const auto& kv : map) {
    // The first matching entry wins if the mapping repeats a key.
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A text field: a scalar taken literally as written (a plain 0202 or yes is
// that text), empty for a missing key or a null.
std::string Text(const YAML::Node& map, std::string_view key, const std::string& path) {
  const YAML::Node v = ValueOf(map, key);
  if (!v.IsDefined() || v.IsNull()) return {};
  if (!v.IsScalar()) throw CatalogueError{v.Mark(), path, KindOf(v) + " where a text is expected"};
  return v.Scalar();
}

// The YAML 1.1 boolean words, exactly these spellings.
std::optional<bool> BooleanWord(const std::string& s) {
  static constexpr const char* kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                          "True", "TRUE", "on",  "On",  "ON"};
  static constexpr const char* kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                           "False", "FALSE", "off", "Off", "OFF"};
  for (const char* w : kTrue)
    if (s == w) return true;
  for (const char* w : kFalse)
    if (s == w) return false;
  return std::nullopt;
}

bool Flag(const YAML::Node& map, std::string_view key, const std::string& path) {
  const YAML::Node v = ValueOf(map, key);
  if (!v.IsDefined() || v.IsNull()) return false;
  // A quoted value is a text, not a boolean, however it is spelled.
  if (v.IsScalar() && v.Tag() != "!") {
    if (auto b = BooleanWord(v.Scalar())) return *b;
  }
  throw CatalogueError{v.Mark(), path,
                       KindOf(v) + " where a boolean (yes/no, true/false, on/off) is expected"};
}

std::vector<PeripheralData> Rows(const YAML::Node& top, std::string_view key) {
  const std::string path(key);
  const YAML::Node list = ValueOf(top, key);
  if (!list.IsDefined() || list.IsNull()) return {};
  if (!list.IsSequence())
    throw CatalogueError{list.Mark(), path, KindOf(list) + " where a list is expected"};
  std::vector<PeripheralData> rows;
  std::size_t i = 0;
  for (const auto& row : list) {
    // The index advances for null rows too, so it is the row's zero-based place in the list: the
    // third row of receiptPrinters is reported as receiptPrinters[2].
    const std::string at = fmt::format("{}[{}]", path, i++);
    if (row.IsNull()) {
      // A null row keeps its place as an empty row, with its flag false, rather than failing the
      // file.
      rows.emplace_back();
      continue;
    }
    if (!row.IsMap())
      throw CatalogueError{row.Mark(), at, KindOf(row) + " where a row (a mapping) is expected"};
    // Braced initialisers run left to right, so of several bad fields in a row vidpid is reported
    // before name, and name before supported.
    rows.push_back(PeripheralData{Text(row, "vidpid", at + ".vidpid"),
                                  Text(row, "name", at + ".name"),
                                  Flag(row, "supported", at + ".supported")});
  }
  return rows;
}

AllowedPeripherals Decode(const YAML::Node& top) {
  AllowedPeripherals c;
  // An empty document is a valid, empty catalogue, in which no device is found.
  if (!top.IsDefined() || top.IsNull()) return c;
  if (!top.IsMap())
    throw CatalogueError{top.Mark(), "(top level)", KindOf(top) + " where a mapping is expected"};
  c.Version = Text(top, "version", "version");
  const YAML::Node info = ValueOf(top, "info");
  if (info.IsDefined() && !info.IsNull()) {
    if (!info.IsMap())
      throw CatalogueError{info.Mark(), "info", KindOf(info) + " where a mapping is expected"};
    c.Info.Title = Text(info, "title", "info.title");
  }
  // The lists are decoded in this fixed order, so with faults in two of them the error names the
  // one that comes first here, whatever their order in the file.
  c.Cashdrawers = Rows(top, "cashdrawers");
  c.ReceiptPrinters = Rows(top, "receiptPrinters");
  c.BarcodePrinters = Rows(top, "barcodePrinters");
  c.RegularPrinters = Rows(top, "regularPrinters");
  return c;
}

}  // namespace

VidPidLookup AllowedPeripherals::isVidPidValid(std::string_view vidpid) const {
  const std::pair<const std::vector<PeripheralData>*, const char*> lists[] = {
      {&Cashdrawers, "CASH_DRAWER"},
      {&ReceiptPrinters, "RECEIPT_PRINTER"},
      {&BarcodePrinters, "BARCODE_PRINTER"},
      {&RegularPrinters, "REGULAR_PRINTER"},
  };
  for (const auto& [rows, type] : lists) {
    for (const auto& row : *rows) {
      // The comparison is exact, so a row written 04B8:0202 is not found by a lookup of 04b8:0202.
      // An unsupported device still counts as found, with its type.
      if (row.Vidpid == vidpid) return VidPidLookup{type, row.Name, row.Supported};
    }
  }
  return VidPidLookup{std::nullopt, "N/A", false};
}

common::Result<AllowedPeripherals> ParseAllowedPeripherals(std::string_view content,
                                                           std::string_view name) {
  // CatalogueError is no std::exception and needs a handler of its own; YAML::Exception is one, so
  // it must be caught before the general handler or its position would be lost.
  try {
    return Decode(YAML::Load(std::string(content)));
  } catch (const CatalogueError& e) {
    return common::Fail(fmt::format("{}: line {}, column {}: {}: {}", name, e.mark.line + 1,
                                    e.mark.column + 1, e.path, e.what));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return common::Fail(fmt::format("{}: {}", name, e.msg));
    return common::Fail(
        fmt::format("{}: line {}, column {}: {}", name, e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return common::Fail(fmt::format("{}: {}", name, e.what()));
  }
}

common::Result<std::string> ReadCatalogueFile(const std::string& path) {
  auto fail = [&](int err) {
    return common::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;  // a directory gives EISDIR here
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

common::Result<AllowedPeripherals> LoadAllowedPeripherals(const std::string& path) {
  auto content = ReadCatalogueFile(path);
  // The error already names the path and the reason, so it is passed on unchanged.
  if (!content) return common::Fail(content.error());
  return ParseAllowedPeripherals(*content, path);
}

}  // namespace discovery
