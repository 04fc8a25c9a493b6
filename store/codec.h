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

namespace vorlane::store::codec {

std::string encode(const Headers& headers);
Headers decode_headers(std::string_view bytes);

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
