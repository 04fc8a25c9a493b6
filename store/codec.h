// SPDX-License-Identifier: Apache-2.0
#pragma once
// The byte form of the parts of a store that SQL columns do not hold well: a record's header
// mapping and its body findings, one URL entry of the table, one attack and a log's panels, with
// every text's bytes and every insertion order kept. Integers are zigzag varints, texts a varint
// length and their bytes, a text that may be absent a byte 0 (absent) or 1 before it. Decoding
// checks every length against what is left and throws StoreError on anything else.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/outcome.h"
#include "model/panels.h"
#include "model/record.h"
#include "model/stats.h"

struct ZSTD_CCtx_s;

namespace vorlane::store::codec {

std::string encode(const Headers& headers);
Headers decode_headers(std::string_view bytes);

// A record's body ("file_data": hexadecimal text as the capture gives it, or any text) as
// a blob: a form byte, then the bytes the hex digits stand for (half the size) or the text as
// it was, zstd-compressed when that is smaller. The form says the case of the digits, so the
// text comes back byte for byte; a mixed-case, odd-length or non-hex text is kept as it is.
class [[gnu::visibility("default")]] BodyEncoder {
public:
    BodyEncoder();
    BodyEncoder(const BodyEncoder&) = delete;
    BodyEncoder& operator=(const BodyEncoder&) = delete;
    ~BodyEncoder();
    // The blob of `text`, valid until the next call.
    std::string_view encode(std::string_view text);

private:
    ZSTD_CCtx_s* zstd_;
    std::string raw_;
    std::string out_;
};

// The text of a body blob; StoreError ("damaged body: ...") for any blob encode() did not make.
[[gnu::visibility("default")]] std::string decode_body(std::string_view blob);

std::string encode(const UrlEntry& entry);
// Fills `entry` (a fresh one) from `bytes`.
void decode_entry(std::string_view bytes, UrlEntry& entry);

// A record's keys past the fixed columns (body findings, body scan note); empty when it has
// none of them.
std::string encode_extras(const HttpRecord& record);
// Sets them on `record` from `bytes`.
void decode_extras(std::string_view bytes, HttpRecord& record);

std::string encode(const Attack& attack);
Attack decode_attack(std::string_view bytes);

std::string encode(const Panels& panels);
Panels decode_panels(std::string_view bytes);

}  // namespace vorlane::store::codec
