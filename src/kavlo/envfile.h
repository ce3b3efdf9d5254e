// The environment-style files ".env" and "kavlo.conf": one NAME=value per
// line, read into the process environment.
//
// The rules, in the order the reader applies them to each line:
//  - a line longer than kMaxEnvLineBytes (not counting its "\n"; a "\r"
//    before the "\n" is dropped afterwards) fails the file;
//  - a line that is blank, or whose trimmed text begins with "#", is skipped;
//  - "#" starts a comment unless it stands inside quotes: the line is cut at
//    every "#" and a piece is kept when it is the first, when a quotation is
//    open, or when it opens or closes one (a piece with exactly one '"' or
//    exactly one "'" opens a quotation, the next such piece closes it);
//  - name and value are split at the first "=", or at the first ":" when it
//    comes before any "="; a line with neither fails the file with
//    "Can't separate key from value";
//  - the name loses surrounding white space and a leading "export ";
//  - the value loses surrounding spaces; a value of two or more characters
//    enclosed in single quotes is taken literally; one enclosed in double
//    quotes has its escapes undone from left to right (\n and \r become line
//    feed and carriage return, a backslash before "$" stays, before any other
//    character it is dropped); then, unless single-quoted, each $NAME or
//    ${NAME} (NAME of A-Z, 0-9, _) becomes the value an earlier line of the
//    same file gave NAME, or nothing; a backslash just before such a
//    reference keeps the reference as written, minus the backslash;
//  - a later line with the same name replaces an earlier one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/result.h"

namespace kavlo {

// The longest line the reader accepts, not counting its newline.
inline constexpr std::size_t kMaxEnvLineBytes = 65535;

// The error text of a line that holds neither "=" nor ":".
inline constexpr const char* kNoSeparatorError = "Can't separate key from value";

using EnvEntries = std::map<std::string, std::string>;

// The names and values that `content` gives, or the reason the file fails.
// Pure: touches neither the file system nor the environment.
common::Result<EnvEntries> ParseEnvFile(std::string_view content);

// Reads the file at `path` and parses it; a file that cannot be opened or is
// not a regular file fails.
common::Result<EnvEntries> ReadEnvFile(const std::string& path);

// Reads each file of `paths` in turn and puts its names and values into the
// process environment through `env`, replacing values already there. A failed
// file sets nothing and no file after it is read; its error is returned. A
// name or value that the environment cannot hold (an empty name, a NUL byte)
// is left out.
common::Status LoadEnvFiles(const std::vector<std::string>& paths, common::env::Guard& env);

// The line "NAME=value\n" that the reader reads back as exactly `name` and
// `value`. A value that holds nothing the reader would change is written as
// it is. Any other is written double-quoted with the escapes the reader
// undoes ("\\", "\"", "\n", "\r", and "\$" before a reference); when comment
// removal would cut that form (a "#" among quotes), single-quoted, or else
// unquoted with "\$" before each reference. Each form is checked by reading
// it back. Fails, naming `name`, when no form reads back unchanged: a NUL
// byte, a line longer than kMaxEnvLineBytes, or a "#" among quotes that every
// form cuts (say, one that only single quotes keep, in a value that also holds
// a line break).
common::Result<std::string> FormatEnvLine(std::string_view name, std::string_view value);

}  // namespace kavlo
