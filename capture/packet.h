// SPDX-License-Identifier: Apache-2.0
#pragma once
// Packet objects: the second road into the capture analysis. A packet reader runs the
// dissector with XML packet details (PDML) and yields one dissected packet at a time; tarvik()
// turns each packet into an HTTP record and updates the caller's tables.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/process.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::tarvik {

// One occurrence of a dissector field, as PDML describes it.
struct [[gnu::visibility("default")]] PacketField {
    std::string name;      // the dissector's field name, e.g. "http.request.line"
    std::string show;      // the displayed value
    std::string showname;  // the display line, e.g. "Host: example.com\r\n" (escapes as text)
    std::string value;     // the raw bytes as hexadecimal digits, no separators
    bool has_show = false;
    bool has_showname = false;
    bool has_value = false;

    // The field's text: its displayed value, else its raw hexadecimal bytes.
    const std::string& text() const {
        return has_show ? show : value;
    }
    // The display line split at its first ": ": the part before and the part after. Both are
    // absent when the line has no colon followed by a blank.
    OptText display_key() const;
    OptText display_value() const;
};

// One protocol layer of a packet ("geninfo", "frame", "ip", "tcp", "http", ...). Nested fields
// are listed flat, in packet order; items without a field name are not kept.
struct [[gnu::visibility("default")]] PacketLayer {
    std::string name;
    std::vector<PacketField> fields;

    bool has_field(std::string_view field_name) const {
        return field(field_name) != nullptr;
    }
    // The first occurrence, or nullptr.
    const PacketField* field(std::string_view field_name) const;
    // The text of the first occurrence; throws ParseError naming the layer and the field when
    // the layer has none.
    const std::string& text(std::string_view field_name) const;
    // Every occurrence, in packet order (empty when there is none).
    std::vector<const PacketField*> all_fields(std::string_view field_name) const;
};

using CaptureTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct [[gnu::visibility("default")]] Packet {
    std::uint64_t number = 0;         // frame number in the capture
    std::optional<CaptureTime> time;  // capture time of the frame
    std::vector<PacketLayer> layers;  // in packet order

    bool has_layer(std::string_view layer_name) const {
        return layer(layer_name) != nullptr;
    }
    // The first layer of that name, or nullptr.
    const PacketLayer* layer(std::string_view layer_name) const;
    // The first layer of that name; throws ParseError naming the packet when there is none.
    const PacketLayer& require_layer(std::string_view layer_name) const;
};

// The capture time as "%Y-%m-%d %H:%M" in the local time zone (as the dissector displays
// frame times); seconds are dropped, not rounded.
[[gnu::visibility("default")]] std::string format_capture_time(const CaptureTime& t);

// Fields whose text the reader takes from their raw bytes, written as colon-separated
// hexadecimal bytes: the dissector shows a body as text in some versions and as bytes in
// others, and text loses bytes (it stops at NUL, replaces invalid UTF-8).
inline const std::vector<std::string>& default_raw_fields() {
    static const std::vector<std::string> fields{"http.file_data"};
    return fields;
}

// Incremental PDML parser: feed it the dissector's output in pieces of any size, take the
// finished packets out. It holds only the packet being built and those finished in the last
// piece.
class [[gnu::visibility("default")]] PdmlParser {
public:
    // `source` names the input in error messages. Only layers in `keep_layers` are kept (all
    // when empty); "geninfo" is always read for the frame number and time.
    explicit PdmlParser(std::string source, std::vector<std::string> keep_layers = {},
                        std::vector<std::string> raw_fields = default_raw_fields());
    ~PdmlParser();
    PdmlParser(const PdmlParser&) = delete;
    PdmlParser& operator=(const PdmlParser&) = delete;

    // Parses the next piece; `final` marks the end of the input. Throws ParseError naming the
    // source, line and column for XML that is not well-formed or a document cut short.
    void feed(std::string_view data, bool final = false);
    // Moves the oldest finished packet into `out`; false when none is waiting.
    bool pop(Packet & out);
    std::uint64_t packets_parsed() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Which layers and fields a packet keeps. All lists empty: everything.
struct PacketSelection {
    std::vector<std::string> layers;  // layers kept whole
    // Layers of which only the named fields are kept (a layer with its source address, say).
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    // Layers that are not kept themselves but whose nested layers are, selected as above: an
    // ICMP error quotes the packet it answers as layers inside its own.
    std::vector<std::string> carriers = {};

    // What the record builder reads, and nothing else: the HTTP message fields, the TCP
    // stream and the IP sources, also of a packet quoted in an ICMP error.
    static PacketSelection for_records() {
        return {{},
                {{"ip", {"ip.src"}},
                 {"ipv6", {"ipv6.src"}},
                 {"tcp", {"tcp.stream"}},
                 {"http",
                  {"http.request.method", "http.request.uri", "http.request.version",
                   "http.request.line", "http.request.full_uri", "http.x_forwarded_for",
                   "http.response.version", "http.response.code", "http.response.phrase",
                   "http.response.line", "http.response_for.uri", "http.file_data", "data"}}},
                {"icmp", "icmpv6"}};
    }
    bool everything() const { return layers.empty() && fields.empty() && carriers.empty(); }
    // Every layer name the selection keeps, whole or in part.
    std::vector<std::string> layer_names() const;
};

// Drops the PDML lines of unselected layers and fields before they reach the XML parser, so
// that parsing keeps pace with the dissector (PDML is tens of kilobytes per packet, most of it
// link and transport detail). It relies on the dissector's layout: one element per line, top
// layers indented by two blanks; markup inside attribute values is always escaped. Output
// of any other layout passes unfiltered.
class [[gnu::visibility("default")]] PdmlLineFilter {
public:
    explicit PdmlLineFilter(PacketSelection selection);
    // True when `line` (one line of the output, with its line end) must reach the parser.
    bool keep(std::string_view line);

private:
    enum class Mode { outside, all, fields, skip };
    // Chooses the mode for a layer's opening tag (indented by `indent`).
    bool open_layer(std::string_view line, std::string_view tag, std::size_t indent);

    PacketSelection selection_;
    Mode mode_ = Mode::outside;
    bool in_carrier_ = false;  // within a carrier layer: its nested layers are the top ones
    const std::vector<std::string>* fields_ = nullptr;
    bool last_kept_ = true;
    bool in_kept_tag_ = false;  // a kept tag continues on the next line (attribute line breaks)
    int kept_depth_ = 0;        // open elements inside a kept field
};

struct PacketReaderOptions {
    OptText keylog;  // TLS key-log file for HTTPS
    std::string display_filter = "http || http2";
    PacketSelection selection = PacketSelection::for_records();
};

// The dissector's argument vector for the packet road: the capture with PDML output, the
// display filter and, with a non-empty key-log, "-o" "ssl.keylog_file:PATH". Throws Error when
// `tshark` is unset.
[[gnu::visibility("default")]] std::vector<std::string> pdml_command(
    const OptText& tshark, const std::string& traffic_file, const PacketReaderOptions& options);

// Runs the dissector on a capture and yields its packets one at a time, while it runs.
class [[gnu::visibility("default")]] PacketReader {
public:
    // Starts the module's dissector on the capture. Throws IoError for an empty capture file
    // (check_capture) or when it cannot start, Error when the module has no dissector path.
    explicit PacketReader(const std::string& traffic_file, const PacketReaderOptions& options = {});
    // Reads the PDML of an already started process (tests, other front ends).
    PacketReader(std::unique_ptr<Process> process, const std::string& source,
                 const PacketSelection& selection = {});
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // The next packet; false after the last one. Throws ParseError for output that is not
    // PDML, DecodeError for output that is not UTF-8, and IoError when the dissector ends
    // with a failure (its exit status and the end of its error output in the message).
    bool next(Packet & out);
    std::uint64_t packets_read() const {
        return packets_read_;
    }

    // While the dissector writes nothing, next() calls `handler` every `interval_ms`, so a
    // reader can notice a cancel instead of waiting unseen (see Process::set_idle_handler).
    void set_idle_handler(std::function<void()> handler, int interval_ms = 100);
    // Asks the dissector to stop (SIGTERM): its output ends, and next() then reports the
    // document cut short or the dissector's exit.
    void terminate();

private:
    std::unique_ptr<Process> process_;
    std::string source_;
    PdmlLineFilter filter_;
    PdmlParser parser_;
    std::string chunk_;
    bool done_ = false;
    std::uint64_t packets_read_ = 0;
};

// Header entries of one HTTP message (the occurrences of its header-line field) as a header
// mapping. Every "\n" and "\r" escape (backslash and letter, as the dissector writes them) is
// removed from the values. Returns the empty text in place of a mapping when an entry is
// missing or has no display key and value.
[[gnu::visibility("default")]] Headers processing_head_json(
    const std::vector<const PacketField*>& header_string);

// The path of a URI: after scheme and authority, before "?" or "#", with a ";"-parameter part
// after the last "/" cut off. Empty text for a URI without a path. Throws ParseError for an
// authority with an unbalanced "[" or "]".
[[gnu::visibility("default")]] std::string uri_path(std::string_view uri);

// Builds the HTTP record of one packet's first HTTP layer and updates the caller's table and
// session list (the list is optional). Requests: URL, client (the first X-Forwarded-For
// address, else the source of the innermost IP layer, so that a tunnelled or quoted packet
// gives its own sender), method, time, user agent, session entry and one count under the
// scanner's summary of the request target as sent, query included. Responses: the status
// code, under the client that the session list gives for the stream and URL. Any other
// packet changes nothing. Every failure is thrown; counts made before it stay.
[[gnu::visibility("default")]] HttpRecord tarvik(const Packet& pkt, UrlTable& url_count,
                                                 const SessionListPtr& session_data = nullptr);

// The same from one given HTTP layer of the packet (nullptr: as a packet without one). A frame
// can carry several HTTP messages, one layer each (pipelined requests, a response behind a
// "100 Continue"); the other layers of the packet are shared by all of them.
[[gnu::visibility("default")]] HttpRecord tarvik(const Packet& pkt, const PacketLayer* http,
                                                 UrlTable& url_count,
                                                 const SessionListPtr& session_data = nullptr);

// The HTTP layers of the packet that hold a request or a response, in frame order; each gives
// one record. Empty for a packet with no HTTP message.
[[gnu::visibility("default")]] std::vector<const PacketLayer*> http_messages(const Packet& pkt);

}  // namespace vorlane::tarvik
