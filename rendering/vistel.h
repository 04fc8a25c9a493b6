// SPDX-License-Identifier: Apache-2.0
#pragma once
// vistel: display text of one HTTP record, as the window shows a captured request or response.

#include <optional>
#include <string>
#include <string_view>

#include "model/record.h"

namespace vorlane::vistel {

// Whole display text: the session heading "会话：<stream id>", the address block, a line feed,
// complete_data(http_data, show_body) and a final line feed.
[[gnu::visibility("default")]] std::string visual_output(const HttpRecord& http_data,
                                                         bool show_body);

// The address block: the response link, the X-Forwarded-For client, the packet source address
// or the request link, in that order of precedence; it always ends with a line feed and 50 "=".
[[gnu::visibility("default")]] std::string get_address_info(const HttpRecord& http_data);

// The request or status line, the header lines and the body. With show_body the body is shown
// as stored; otherwise the stored hexadecimal is decoded and written as escaped bytes (b'...'),
// falling back to the stored text when it is not hexadecimal. Throws ParseError when the body
// is absent and show_body is unset, or when the headers are a non-empty text.
[[gnu::visibility("default")]] std::string complete_data(const HttpRecord& http_data,
                                                         bool show_body = false);

// Bytes in the escaped form b'...' (or b"..." when the bytes hold an apostrophe and no
// quotation mark): backslash and the quote escaped, \t \n \r, \xhh for other control bytes
// and for bytes from 0x7f up, printable ASCII as it is.
[[gnu::visibility("default")]] std::string escape_bytes(std::string_view bytes);

// Left for the window: the save target and the request chosen for replay. Absent at load.
[[gnu::visibility("default")]] extern std::optional<std::string> Specify_save;
[[gnu::visibility("default")]] extern std::optional<std::string> request_replay;

}  // namespace vorlane::vistel
