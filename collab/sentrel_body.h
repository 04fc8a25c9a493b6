// SPDX-License-Identifier: Apache-2.0
#pragma once
// A request body read as its Content-Type says, into the texts the rules are matched against:
// form values, JSON strings, multipart text parts, or the body as text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::sentrel::detail {

struct BodyPiece {
    std::string part;  // "body", or "body: " and the field's name or JSON path
    std::string text;  // UTF-8; a form value as received, still percent-encoded
    std::string step;  // a decoding step before the scanner's own ("converted from GBK"), or ""
};

struct BodyPieces {
    std::vector<BodyPiece> pieces;
    std::string read_as;  // "form", "json", "multipart", "xml", "text" or "skipped"
};

// Splits `body` (already cut to the scanned size) by `content_type`. Never throws on bad input:
// a JSON body that does not parse is read as text, a multipart body without its boundary too.
BodyPieces body_pieces(std::string_view content_type, std::string_view body);

}  // namespace vorlane::sentrel::detail
