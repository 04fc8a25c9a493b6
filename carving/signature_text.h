// SPDX-License-Identifier: Apache-2.0
#pragma once
// The built-in signature table: the text of carving/signatures.tsv, compiled in.

namespace vorlane::dredgen::detail {

extern const char* const default_signature_text;

}  // namespace vorlane::dredgen::detail
