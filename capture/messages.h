// SPDX-License-Identifier: Apache-2.0
#pragma once
// The message road: one HTTP record per HTTP message (HTTP/1.x and HTTP/2), read from the
// dissector's per-occurrence output, where every occurrence of a field stands apart, so no
// text inside the traffic can move a field or a record boundary.
//
// The frame pass (tshark -T fields with every occurrence apart: fields end at a tab,
// occurrences at a form feed, both of which the dissector escapes inside values) asks for the
// fields that occur once per message and the frame's own facts. A frame that carries several
// messages, HTTP/2 headers, or both IPv4 and IPv6 layers is read again from the detail pass
// (tshark -T ek -J "frame http http2", restricted to such frames), whose protocol trees keep
// each message's header lines and body apart. The detail pass is started only when the first
// such frame arrives, and runs beside the frame pass. The reader also takes frame lines in the
// dissector's JSON form (-T ek -e), which carries the same fields.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/tarvik.h"

namespace vorlane::tarvik {

// What the dissector is asked beyond its defaults.
struct MessageRoadOptions {
    std::vector<int> http_ports;  // TCP ports decoded as HTTP ("-d tcp.port==N,http")
};

// Display filter of the frame pass: HTTP and HTTP/2 frames (HTTP over UDP, as SSDP, matches
// only by its fields), plus TCP payload that was not part
// of a reassembled message, so streams that carried data the dissector did not read as HTTP
// can be counted.
inline constexpr const char* frame_pass_filter =
    "http || http.request || http.response || http2 || (tcp.len > 0 && !tcp.reassembled_in)";
// Frames the detail pass prints: several HTTP messages, HTTP/2 headers, or a message inside
// both IPv4 and IPv6 layers (a tunnel), whose innermost source needs the protocol stack.
inline constexpr const char* detail_pass_filter =
    "http2.headers.method || http2.headers.status || count(http.request.method) > 1 || "
    "count(http.response.code) > 1 || (http.request && http.response) || "
    "(ip && ipv6 && (http.request || http.response))";

// The argument vectors of the two passes. Throws Error for a port outside 1..65535.
[[gnu::visibility("default")]] std::vector<std::string> frame_pass_command(
    const std::string& tshark, const std::string& traffic_file, const OptText& sslkeylogfile,
    const MessageRoadOptions& options = {});
[[gnu::visibility("default")]] std::vector<std::string> detail_pass_command(
    const std::string& tshark, const std::string& traffic_file, const OptText& sslkeylogfile,
    const MessageRoadOptions& options = {});

// A key-log must be a readable, non-empty regular file; otherwise the TLS requests would
// silently vanish (or the dissector hang on a device). Throws IoError naming the path.
[[gnu::visibility("default")]] void check_keylog(const std::string& path);

// Refuses a capture that is a regular file of zero bytes (IoError "capture 'PATH': empty file"):
// the dissector would read it as a capture without packets and the run would look like a
// success. Anything else (a missing file, a pipe) is left to the dissector to judge.
[[gnu::visibility("default")]] void check_capture(const std::string& path);

// What a message run saw besides its records.
struct MessageCounts {
    std::uint64_t frames = 0;               // frame-pass lines read
    std::uint64_t non_message_lines = 0;    // lines with no HTTP message (HTTP/2 control, TCP data)
    std::uint64_t detail_frames = 0;        // frames read from the detail pass
    std::uint64_t orphan_responses = 0;     // responses whose request is not in the capture
    std::uint64_t undissected_streams = 0;  // TCP streams with data but no HTTP message
    std::uint64_t undecrypted_tls_streams = 0;  // of those, TLS that could not be decrypted
};

// Supplies the detail-pass line of a frame, or nothing when the detail pass has none.
using DetailSource = std::function<std::optional<std::string>(std::uint64_t frame)>;

// Turns frame-pass lines into records, counting them in the caller's table and session list
// as the field road does: requests count URL, client, method, time, user agent and findings;
// a response is filed under the request the dissector links it to (http.request_in,
// http.response_for.uri; for HTTP/2 the request of its stream), an unlinked one under the URL ""
// and the client "Unknown". Records carry, after the documented keys, the packet's innermost
// source address, the server address and port, and the HTTP/2 stream.
class [[gnu::visibility("default")]] MessageReader {
public:
    MessageReader(UrlTable & url_count, SessionListPtr session_data, BodyForm body_form,
                  DetailSource detail);

    // One line of the frame pass, in field form or JSON form. Appends this frame's records to
    // `out` in wire order. JSON index lines give nothing. Throws ParseError for a line of
    // neither form; what was counted for earlier messages of the frame stays.
    void read_line(std::string_view line, std::vector<HttpRecord> & out);

    // The counts so far; the stream totals are complete once every line has been read.
    MessageCounts counts() const;

private:
    struct Frame;
    void emit_http1(const Frame& f, const void* message, std::vector<HttpRecord>& out);
    void emit_http2(const Frame& f, const void* message, const void* frame_objects,
                    std::vector<HttpRecord>& out);
    HttpRecord base_record(const Frame& f, bool request) const;
    void count_request(HttpRecord & r, const Frame& f, std::string_view xff);
    void file_response(HttpRecord & r, std::optional<std::uint32_t> request,
                       const OptText& linked_url);

    UrlTable& url_count_;
    SessionListPtr sessions_;
    SessionList own_sessions_;  // stands in when the caller keeps no list
    BodyForm body_form_;
    DetailSource detail_;
    MessageCounts counts_;
    // The session entries a request frame added: frame number -> first entry and count.
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> by_frame_;
    // The latest request per TCP stream and URL (keyed by a hash, checked against the session
    // entry, so a long run keeps no copy of every URL), and per TCP stream and HTTP/2 stream.
    std::unordered_map<std::uint64_t, std::uint32_t> by_stream_url_;
    std::unordered_map<std::string, std::uint32_t> by_h2_stream_;
    std::unordered_set<std::string> http_streams_, data_streams_, tls_streams_;
};

}  // namespace vorlane::tarvik
