/*
 * Reads NAME=value files into the process environment and composes lines that the same reader
 * gives back unchanged. LoadEnvFiles takes each file through ReadEnvFile and ParseEnvFile, which
 * removes comments from a line, splits it, and hands the halves to ParseName and ParseValue.
 * FormatEnvLine goes the other way: it builds several spellings of a value and runs each through
 * ParseEnvFile until one matches. The reader therefore decides what the writer may produce, and a
 * change to a parsing rule also changes which spellings are accepted.
 */
#include "kavlo/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/env.h"

namespace kavlo {
namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Strips spaces only, so a tab at the edge of an unquoted value stays part of it. IsPlain is
// stricter and refuses white space of either kind at the edges.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Lower-case letters end a name: "$Path" is a reference to "P" followed by the text "ath".
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A piece of a line (between two "#") that opens or closes a quotation.
bool TogglesQuotation(std::string_view piece) {
  std::size_t doubles = 0;
  std::size_t singles = 0;
  for (char c : piece) {
    if (c == '"') ++doubles;
    if (c == '\'') ++singles;
  }
  // Exactly one is required: a piece such as A="x" opens and closes its own quotation and leaves
  // the state alone. Backslashes are not considered, so an escaped quote counts like any other.
  return doubles == 1 || singles == 1;
}

// Cuts the line at every "#" and keeps the pieces that stand inside quotes.
std::string RemoveComment(std::string_view line) {
  // For A="x#y" # note the pieces are A="x, then y" and a space, then the note. The first opens
  // the quotation, the second closes it and is kept with its "#", and the third is dropped because
  // nothing is open by then.
  std::string kept;
  bool open = false;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = line.find('#', start);
    const std::string_view piece =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool keep = first;
    if (TogglesQuotation(piece)) {
      open = !open;
      keep = true;
    } else if (open) {
      keep = true;
    }
    if (keep) {
      if (!first) kept += '#';
      kept.append(piece);
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

std::string ParseName(std::string_view raw) {
  std::string_view name = TrimLeft(raw);
  constexpr std::string_view kExport = "export";
  // White space must follow the word, so a variable called "exported", or "export" itself, keeps
  // its name.
  if (name.size() > kExport.size() && name.starts_with(kExport) &&
      IsWhiteSpace(name[kExport.size()])) {
    name = TrimLeft(name.substr(kExport.size()));
  }
  return std::string(TrimRight(name));
}

// Undoes the escapes of a double-quoted value, from left to right.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is copied.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        // The backslash stays because Expand runs next and needs it to tell a literal "$NAME" from
        // a reference; Expand then drops it.
        out += "\\$";
        break;
      default:
        out += next;
    }
  }
  return out;
}

struct Reference {
  std::size_t length = 0;  // of the whole reference, "$" and braces included
  std::string_view name;
};

// The variable reference that begins at s[at] (a "$"), if any.
std::optional<Reference> ReferenceAt(std::string_view s, std::size_t at) {
  if (at >= s.size() || s[at] != '$') return std::nullopt;
  const bool braced = at + 1 < s.size() && s[at + 1] == '{';
  const std::size_t begin = at + (braced ? 2 : 1);
  std::size_t end = begin;
  while (end < s.size() && IsNameChar(s[end])) ++end;
  // A "$" with no name after it, or with a brace left unclosed, is no reference, and callers treat
  // it as ordinary text.
  if (end == begin) return std::nullopt;
  if (braced) {
    if (end == s.size() || s[end] != '}') return std::nullopt;
    return Reference{end + 1 - at, s.substr(begin, end - begin)};
  }
  return Reference{end - at, s.substr(begin, end - begin)};
}

// Makes a single pass, so text put in for a reference is not searched for further references. With
// A=1 given earlier, x$A-\$A becomes x1-$A. A backslash that stands before anything but a
// reference is copied.
std::string Expand(std::string_view s, const EnvEntries& earlier) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\') {
      if (auto ref = ReferenceAt(s, i + 1)) {
        out.append(s.substr(i + 1, ref->length));
        i += 1 + ref->length;
        continue;
      }
    } else if (auto ref = ReferenceAt(s, i)) {
      if (auto found = earlier.find(std::string(ref->name)); found != earlier.end()) {
        out += found->second;
      }
      i += ref->length;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string ParseValue(std::string_view raw, const EnvEntries& earlier) {
  std::string_view value = TrimSpaces(raw);
  // Both ends are examined below, so a value of one quote character would match as its own closing
  // quote and be read as empty.
  if (value.size() < 2) return std::string(value);
  if (value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.front() == '"' && value.back() == '"') {
    // Escapes must be undone before references are expanded; the other way round, backslashes
    // inside a substituted value would be taken for escapes.
    return Expand(Unescape(value.substr(1, value.size() - 2)), earlier);
  }
  return Expand(value, earlier);
}

// A value that the reader gives back unchanged when it is written as it is.
bool IsPlain(std::string_view value) {
  if (!value.empty() && (IsWhiteSpace(value.front()) || IsWhiteSpace(value.back()))) return false;
  // The length is given because the set ends in a NUL, which would otherwise end the string and be
  // left out of the search.
  return value.find_first_of(std::string_view("#\"'\\$\n\r\0", 8)) == std::string_view::npos;
}

// Reverses Unescape followed by Expand: say "hi" $X is written as "say \"hi\" \$X".
std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (const char c = value[i]) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        // Only a "$" that begins a reference would be expanded; a backslash
        // before any other "$" would be read back as written.
        out += ReferenceAt(value, i) ? "\\$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// `value` unquoted, with a backslash before each "$" that begins a reference.
std::string WithReferencesKept(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash already before the reference survives: \$A becomes \\$A, and Expand drops only
    // the second one.
    if (value[i] == '$' && ReferenceAt(value, i)) out += '\\';
    out += value[i];
  }
  return out;
}

// The line is parsed alone, with no earlier entries, so a reference left unescaped would expand to
// nothing and fail the comparison. A raw line feed in the value splits the line and fails as well.
bool ReadsBack(std::string_view line, std::string_view name, std::string_view value) {
  auto entries = ParseEnvFile(line);
  return entries && entries->size() == 1 && entries->begin()->first == name &&
         entries->begin()->second == value;
}

std::string SystemError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

common::Result<EnvEntries> ParseEnvFile(std::string_view content) {
  EnvEntries entries;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    ++number;
    const std::size_t newline = content.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    std::string_view line = content.substr(start, end - start);
    start = end + 1;

    // Tested before blank and comment lines are skipped, so an overlong comment fails the file
    // too.
    if (line.size() > kMaxEnvLineBytes) {
      return common::Fail(fmt::format("line {} is longer than {} bytes", number, kMaxEnvLineBytes));
    }
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view trimmed = TrimRight(TrimLeft(line));
    if (trimmed.empty() || trimmed.front() == '#') continue;

    const std::string text = RemoveComment(line);
    // The search runs on the text without its comment, so a separator inside a comment does not
    // count: "A # b=1" fails the file.
    const std::size_t equals = text.find('=');
    const std::size_t colon = text.find(':');
    std::size_t split = equals;
    // "A:b=c" gives the name A and the value "b=c".
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
      split = colon;
    }
    if (split == std::string::npos) return common::Fail(kNoSeparatorError);

    const std::string_view view = text;
    std::string name = ParseName(view.substr(0, split));
    // The value is worked out before the entry is stored, so a line can build on its own former
    // value: A=1 followed by A=${A}2 gives 12.
    std::string value = ParseValue(view.substr(split + 1), entries);
    entries.insert_or_assign(std::move(name), std::move(value));
  }
  return entries;
}

common::Result<EnvEntries> ReadEnvFile(const std::string& path) {
  // Non-blocking, so that a FIFO in place of the file cannot stall the load.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may itself change errno.
    const int err = errno;
    ::close(fd);
    return common::Fail(SystemError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Fail(fmt::format("read {}: not a regular file", path));
  }
  std::string content;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseEnvFile(content);
}

common::Status LoadEnvFiles(const std::vector<std::string>& paths, common::env::Guard& env) {
  for (const auto& path : paths) {
    auto entries = ReadEnvFile(path);
    // The file was parsed whole before its first Set, so nothing of it has been applied; names
    // from files earlier in the list stay set.
    if (!entries) return common::Fail(entries.error());
    for (const auto& [name, value] : *entries) {
      const bool holdable = !name.empty() && name.find('\0') == std::string::npos &&
                            name.find('=') == std::string::npos &&
                            value.find('\0') == std::string::npos;
      if (holdable) env.Set(name, value);
    }
  }
  return common::Ok();
}

common::Result<std::string> FormatEnvLine(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return common::Fail(fmt::format(
        "cannot write {}: the value holds a NUL byte, which the file cannot store", name));
  }
  // Comment removal decides by the quotes of each piece between two "#", so
  // the forms differ in which values they carry; the first that reads back
  // unchanged is taken.
  std::vector<std::string> forms;
  if (IsPlain(value)) forms.emplace_back(value);
  // Take a"b#c#d: double-quoted, the first piece holds two double quotes, opens nothing, and the
  // piece c is cut. Single-quoted, the first piece has one single quote, so the quotation stays
  // open up to the last piece and the value survives.
  forms.push_back(DoubleQuoted(value));
  forms.push_back(fmt::format("'{}'", value));
  forms.push_back(WithReferencesKept(value));

  // A form too long to try would perhaps have read back: say so rather than
  // blame the characters.
  bool tooLong = false;
  for (const auto& form : forms) {
    const std::string line = fmt::format("{}={}", name, form);
    if (line.size() > kMaxEnvLineBytes) {
      tooLong = true;
      // Later forms may be shorter: escapes can double the length of a value, while single quotes
      // add two characters.
      continue;
    }
    if (ReadsBack(line, name, value)) return line + '\n';
  }
  if (tooLong) {
    return common::Fail(fmt::format(
        "cannot write {}: the value does not fit in one line of {} bytes", name, kMaxEnvLineBytes));
  }
  return common::Fail(
      fmt::format("cannot write {}: no form of the file reads the value back unchanged", name));
}

}  // namespace kavlo
