// SPDX-License-Identifier: Apache-2.0
#pragma once
// Errors of every Vorlane library. They cross shared-library boundaries, so they keep default
// visibility.

#include <stdexcept>
#include <string>

namespace vorlane {

class [[gnu::visibility("default")]] Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that does not have the expected form (a field line, a header block, a log line).
class [[gnu::visibility("default")]] ParseError : public Error {
public:
    using Error::Error;
};

// A file or process that could not be opened, read, written or started.
class [[gnu::visibility("default")]] IoError : public Error {
public:
    using Error::Error;
};

// A configuration file, rule file or database that cannot be used.
class [[gnu::visibility("default")]] ConfigError : public Error {
public:
    using Error::Error;
};

// Bytes that are not valid UTF-8 where text is required.
class [[gnu::visibility("default")]] DecodeError : public Error {
public:
    using Error::Error;
};

// Input of the right form that goes past what the program holds: JSON nested too deep, a
// number out of range, a line too long for a pattern's match. A log run skips such a line,
// with this message as its reason, and goes on.
class [[gnu::visibility("default")]] LimitError : public ParseError {
public:
    using ParseError::ParseError;
};

}  // namespace vorlane
