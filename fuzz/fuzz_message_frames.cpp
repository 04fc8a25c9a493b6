// SPDX-License-Identifier: Apache-2.0
// The message road's reader over dissector JSON: frame-pass lines, with detail-pass lines
// ("D " before them) that answer the frames asking for detail. Beside that, the input's first
// line is placed as a request target and a header value of a well-formed frame, which must come
// back unchanged: no text inside the traffic may move a field.

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "capture/messages.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"
#include "model/text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::tarvik::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const auto lines = fuzz::lines_of(fuzz::as_text(data, size));
    std::map<std::uint64_t, std::string> details;
    std::uint64_t next_detail = 1;
    for (std::string_view line : lines)
        if (line.starts_with("D "))
            details[next_detail++] = std::string(line.substr(2));
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    tarvik::MessageReader reader(table, sessions, tarvik::BodyForm::text,
                                 [&](std::uint64_t frame) -> std::optional<std::string> {
                                     // Any frame may ask; hand out the details in turn.
                                     (void)frame;
                                     if (details.empty())
                                         return std::nullopt;
                                     auto it = details.begin();
                                     std::string line = std::move(it->second);
                                     details.erase(it);
                                     return line;
                                 });
    std::vector<HttpRecord> out;
    for (std::string_view line : lines) {
        if (line.starts_with("D "))
            continue;
        try {
            reader.read_line(line, out);
        } catch (const Error&) {
        }
    }
    for (const HttpRecord& r : out)
        VORLANE_FUZZ_CHECK(r.http_type == "Request" || r.http_type == "Response");

    if (lines.empty() || !text::is_valid_utf8(lines.front()))
        return 0;
    const std::string target(lines.front());
    const nlohmann::json frame = {
        {"layers",
         {{"frame_number", {"1"}},
          {"frame_protocols", {"eth:ethertype:ip:tcp:http"}},
          {"tcp_stream", {"0"}},
          {"ip_src", {"192.0.2.1"}},
          {"http_request_method", {"GET"}},
          {"http_request_uri", {target}},
          {"http_request_line", {"Host: h\r\n", "X-Q: " + target + "\r\n"}},
          {"http_request_full_uri", {"http://h" + target}}}}};
    UrlTable own;
    tarvik::MessageReader exact(own, nullptr, tarvik::BodyForm::text, nullptr);
    std::vector<HttpRecord> one;
    try {
        exact.read_line(frame.dump(), one);
    } catch (const ParseError&) {
        return 0;  // a target with a line break is no header value: the header parser refuses it
    }
    VORLANE_FUZZ_CHECK(one.size() == 1);
    VORLANE_FUZZ_CHECK(one[0].uri == target);
    VORLANE_FUZZ_CHECK(one[0].url == "http://h" + target);
    return 0;
}
