// SPDX-License-Identifier: Apache-2.0
#pragma once
// The flat HTTP record of one request or response, and the header mapping.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "model/stats.h"

namespace vorlane {

// Header name -> value. A repeated name keeps its first position and takes the last value
// (use insert_or_assign). Names compare exactly: Host and host are two entries. The entries sit
// in a vector rather than the default deque: a deque allocates even when moved, so a record
// holding one could not be moved without the risk of an exception, and vectors of records
// copied every record as they grew.
using HeaderMap =
    tsl::ordered_map<std::string, std::string, std::hash<std::string>, std::equal_to<std::string>,
                     std::allocator<std::pair<std::string, std::string>>,
                     std::vector<std::pair<std::string, std::string>>>;

// A header mapping, or the text that stands in its place (the packet road's empty text).
using Headers = std::variant<HeaderMap, std::string>;

// Keys in their documented order; the JSON writer emits the literal key names.
struct HttpRecord {
    std::string http_type;
    OptText uri, url, method;
    std::string ip;
    OptText stream_id;
    Headers headers;
    OptText file_data, http_version, response_phrase, response_code, request_time;
    SessionListPtr session_data;  // the caller's list itself; nullptr is absent
    // Extra keys after the documented ones, written only where a road knows them: the packet's
    // own (innermost) source address, so a forged X-Forwarded-For never hides the real peer; the
    // server's address and port; the HTTP/2 stream beside the TCP stream.
    OptText src_ip, server_ip, server_port, http2_stream;
    // A request's body findings (each with its `part`), written only when there are some, and
    // what the body scan left out ("scanned the first 1048576 of N bytes"). The URL table's
    // findings are the request target's alone.
    std::vector<Finding> body_findings;
    OptText body_scan_note;
};
static_assert(std::is_nothrow_move_constructible_v<HttpRecord>,
              "records must move, not copy, when a vector of them grows");

// The header mapping of a record, or nullptr where text stands in its place.
inline const HeaderMap* header_map(const HttpRecord& r) {
    return std::get_if<HeaderMap>(&r.headers);
}

}  // namespace vorlane
