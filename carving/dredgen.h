// SPDX-License-Identifier: Apache-2.0
#pragma once
// dredgen: carves the files (images, archives, documents, executables, scripts) that an HTTP
// body carries, using a table of file signatures kept as data (carving/signatures.tsv).
//
// Bodies are attacker-controlled: every size read from a file header is checked against the
// body before it is used, and nothing is ever written to disk here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace vorlane::dredgen {

// How the end of a file is found once its magic bytes matched.
enum class EndRule { png, jpeg, gif, zip, pdf, elf, pe, bmp, rest };

struct Signature {
    std::string file_type;   // "png", "zip", ...
    std::string extension;   // without the dot
    std::size_t offset = 0;  // of the magic bytes from the start of the file
    std::string magic;       // bytes
    EndRule end = EndRule::rest;
    std::string description;
};

using SignatureTable = std::vector<Signature>;

// One file found in a body.
struct CarvedFile {
    std::string file_type;
    std::string extension;
    std::size_t offset = 0;  // of the file's first byte in the body
    std::size_t length = 0;
    std::string bytes;
    std::string suggested_name;  // letters, digits, "_", "-" and "." only
    // The body ended before the file's structure did: `bytes` is what the body held.
    bool truncated = false;
};

// The name of an end rule in the table ("png", ..., "rest"), and back (throws ConfigError).
[[gnu::visibility("default")]] std::string end_rule_name(EndRule rule);
[[gnu::visibility("default")]] EndRule end_rule_from_name(const std::string& name);

// Reads a signature table. Lines: type, extension, offset, magic as hexadecimal digit pairs,
// end rule, then an optional description; "#" starts a comment line. Throws IoError when the
// file cannot be read and ConfigError, naming the file and line, for a malformed line or a
// table without signatures. An empty path gives the built-in table.
[[gnu::visibility("default")]] SignatureTable load_signatures(const std::string& path);

// The built-in table (the signatures.tsv the library was built with).
[[gnu::visibility("default")]] const SignatureTable& default_signatures();

// Parses table text; `source` names it in error messages.
[[gnu::visibility("default")]] SignatureTable parse_signatures(std::string_view text,
                                                               const std::string& source);

// Bounds that keep a hostile body from costing more than a few passes over it.
struct CarveLimits {
    std::size_t max_candidates = 1u << 20;  // magic matches considered
    std::size_t max_files = 4096;
    std::uint64_t work_factor = 32;  // bytes examined, as a multiple of the body's size
};

struct CarveResult {
    std::vector<CarvedFile> files;
    bool stopped_early = false;  // a limit was reached: later files may be missing
};

// The files in a body, in body order, and whether a limit cut the search short. A complete
// file hides the matches inside it (the entries of a ZIP); a file without its end (truncated,
// or one that runs to the end of the body) ends where the next file starts, so files never
// overlap and together hold at most the body's bytes.
[[gnu::visibility("default")]] CarveResult carve(std::string_view body,
                                                 const SignatureTable& signatures,
                                                 const std::string& name_prefix = "carved",
                                                 const CarveLimits& limits = {});

// carve(...).files. `name_prefix` starts every suggested name.
[[gnu::visibility("default")]] std::vector<CarvedFile> extract_file(
    std::string_view body, const SignatureTable& signatures,
    const std::string& name_prefix = "carved");

// The files in a record's body: "file_data" decoded from hexadecimal. A record without a body
// gives no files; a body that is not hexadecimal text throws ParseError. Names start with
// "stream<id>" where the record has a TCP stream.
[[gnu::visibility("default")]] std::vector<CarvedFile> extract_file(
    const HttpRecord& record, const SignatureTable& signatures);

}  // namespace vorlane::dredgen
