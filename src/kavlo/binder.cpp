/*
 * Fills a Config by walking kConfigFields in order and passing each value with its index to a
 * switch that picks the member. Only the peripherals value is transformed, by splitting; the
 * others are stored as read. The binding takes variable names from that table and does not call
 * EnvNameOf.
 */
#include "kavlo/binder.h"

#include <cctype>

#include <fmt/format.h>

#include "common/env.h"

namespace kavlo {
namespace {

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    // The cast matters because isspace is undefined for the negative values a plain char can hold
    // for non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Assigns the value of the field at `index` of kConfigFields.
void Assign(Config& config, std::size_t index, const std::string& value) {
  // The case numbers are positions in kConfigFields, so reordering that table means renumbering
  // them here.
  switch (index) {
    case 0:
      config.ConnectionString = value;
      break;
    case 1:
      config.KavloId = value;
      break;
    case 2:
      config.Identifier = value;
      break;
    case 3:
      config.ActivationCode = value;
      break;
    case 4:
      config.Peripherals = SplitPeripherals(value);
      break;
    case 5:
      config.Token = value;
      break;
    case 6:
      config.CoreApiUrl = value;
      break;
  }
}

}  // namespace

std::string EnvNameOf(std::string_view field) {
  std::string name = "KAVLO";
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (i > 0 && IsUpper(c)) {
      const char prev = field[i - 1];
      const bool afterWord = IsLower(prev) || IsDigit(prev);
      // In "HTTPServer" the S follows P and precedes e, so "_" goes before S; the T and P inside
      // the run get none.
      const bool endsCapitalRun = IsUpper(prev) && i + 1 < field.size() && IsLower(field[i + 1]);
      if (afterWord || endsCapitalRun) name += '_';
    } else if (i == 0) {
      name += '_';
    }
    name += IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

std::vector<std::string> SplitPeripherals(std::string_view value) {
  std::vector<std::string> list;
  if (IsBlank(value)) return list;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // The last piece is added even when empty: "a,,b," gives "a", "", "b" and "".
    if (comma == std::string_view::npos) {
      list.emplace_back(value.substr(start));
      return list;
    }
    list.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

common::Status BindConfig(Config& config, const common::env::Guard& env) {
  for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
    const std::string name(kConfigFields[i].env);
    auto value = env.Get(name);
    if (!value) return common::Fail(fmt::format("required key {} missing value", name));
    Assign(config, i, *value);
  }
  return common::Ok();
}

}  // namespace kavlo
