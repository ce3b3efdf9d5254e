// The environment-file reader and writer on arbitrary bytes. Beyond "no
// crash", it checks that:
//  - a file fails only for a line without a separator or a line too long;
//  - CRLF line ends read as LF ones do;
//  - every entry a file gives, and the whole input taken as one value, is
//    either written by FormatEnvLine as one line or refused for a reason the
//    writer names (a NUL byte, a "#", a line too long, a name that is no plain
//    environment name), and the file composed of all written lines reads back
//    as exactly those entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kavlo/envfile.h"

namespace {

using fuzz::Require;
using kavlo::EnvEntries;

// The name the whole input is written under as a value.
constexpr std::string_view kInputName = "KAVLO_FUZZ_INPUT";

bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether even the longest form FormatEnvLine may try (every byte escaped,
// plus quotes) fits in one line.
bool EveryFormFits(std::string_view name, std::string_view value) {
  return name.size() + 1 + 2 * value.size() + 2 <= kavlo::kMaxEnvLineBytes;
}

// Writes `name`=`value`; checks the line, or the reason for a refusal. Adds a
// written entry to `file` and `want`.
void Write(std::string_view name, std::string_view value, std::string& file, EnvEntries& want) {
  auto line = kavlo::FormatEnvLine(name, value);
  if (!line) {
    const bool explained = value.find('\0') != std::string_view::npos ||
                           value.find('#') != std::string_view::npos ||
                           name.find('#') != std::string_view::npos ||
                           !EveryFormFits(name, value) || !IsPlainName(name);
    Require(explained, "FormatEnvLine refused a value it can write: " + line.error().text());
    Require(line.error().text().find(name) != std::string::npos,
            "FormatEnvLine's refusal does not name the variable");
    return;
  }
  Require(!line->empty() && line->back() == '\n' && line->find('\n') == line->size() - 1,
          "FormatEnvLine wrote more or less than one line");
  file += *line;
  want.insert_or_assign(std::string(name), std::string(value));
}

bool HasLineLongerThan(std::string_view content, std::size_t limit) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (end - start > limit) return true;
    start = end + 1;
  }
  return false;
}

std::string WithCRLF(std::string_view content) {
  std::string out;
  out.reserve(content.size() * 2);
  for (char c : content) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);

  auto entries = kavlo::ParseEnvFile(input);
  if (!entries) {
    const std::string& error = entries.error().text();
    Require(error == kavlo::kNoSeparatorError ||
                (error.starts_with("line ") && error.find(" is longer than ") != std::string::npos),
            "ParseEnvFile failed for a reason it does not name: " + error);
  }

  if (input.find('\r') == std::string_view::npos &&
      !HasLineLongerThan(input, kavlo::kMaxEnvLineBytes - 1)) {
    auto crlf = kavlo::ParseEnvFile(WithCRLF(input));
    Require(crlf.has_value() == entries.has_value(), "CRLF line ends change whether a file reads");
    if (entries) Require(*crlf == *entries, "CRLF line ends change what a file gives");
  }

  std::string file;
  EnvEntries want;
  if (entries) {
    for (const auto& [name, value] : *entries) Write(name, value, file, want);
  }
  Write(kInputName, input, file, want);

  auto back = kavlo::ParseEnvFile(file);
  Require(back.has_value(), "a file of written lines does not read");
  Require(*back == want, "a file of written lines reads back other entries than were written");
  return 0;
}
