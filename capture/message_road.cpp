// SPDX-License-Identifier: Apache-2.0
// The message road: per-occurrence JSON frames of the dissector -> one record per HTTP message.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "capture/messages.h"
#include "capture/road_shared.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "model/json.h"
#include "model/text.h"

namespace vorlane::tarvik {

using Json = nlohmann::json;

namespace {

const std::string empty_text;

const Json* member(const Json& object, const std::string& key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The dissector writes one occurrence as a text and several as a list of texts.
std::vector<const std::string*> texts(const Json& object, const std::string& key) {
    std::vector<const std::string*> out;
    const Json* v = member(object, key);
    if (!v)
        return out;
    if (v->is_string()) {
        out.push_back(&v->get_ref<const std::string&>());
    } else if (v->is_array()) {
        for (const Json& e : *v)
            if (e.is_string())
                out.push_back(&e.get_ref<const std::string&>());
    }
    return out;
}

// The first or last text occurrence, without building the list: these run for every field of
// every frame.
const std::string* one_text(const Json& object, const std::string& key, bool from_end) {
    const Json* v = member(object, key);
    if (!v)
        return nullptr;
    if (v->is_string())
        return &v->get_ref<const std::string&>();
    if (!v->is_array())
        return nullptr;
    const std::size_t n = v->size();
    for (std::size_t k = 0; k < n; ++k) {
        const Json& e = (*v)[from_end ? n - 1 - k : k];
        if (e.is_string())
            return &e.get_ref<const std::string&>();
    }
    return nullptr;
}

const std::string& first(const Json& object, const std::string& key) {
    const std::string* s = one_text(object, key, false);
    return s ? *s : empty_text;
}

const std::string& last(const Json& object, const std::string& key) {
    const std::string* s = one_text(object, key, true);
    return s ? *s : empty_text;
}

OptText optional_text(const Json& object, const std::string& key) {
    const std::string* s = one_text(object, key, false);
    return s ? OptText(*s) : OptText();
}

// A list of objects, or one object standing alone.
std::vector<const Json*> objects(const Json& layers, const char* key) {
    std::vector<const Json*> out;
    const Json* v = member(layers, key);
    if (!v)
        return out;
    if (v->is_object())
        out.push_back(v);
    else if (v->is_array())
        for (const Json& e : *v)
            if (e.is_object())
                out.push_back(&e);
    return out;
}

std::string join_header_lines(const std::vector<const std::string*>& lines) {
    std::string block;
    for (const std::string* line : lines) {
        block += *line;
        if (block.empty() || block.back() != '\n')
            block += '\n';
    }
    return block;
}

std::string strip_colons(std::string_view hex) {
    std::string out;
    out.reserve(hex.size());
    for (const char c : hex)
        if (c != ':')
            out += c;
    return out;
}

std::string stream_key(std::string_view a, std::string_view b) {
    std::string key(a);
    key += '\n';
    key += b;
    return key;
}

std::vector<std::string> common_options(const OptText& sslkeylogfile,
                                        const MessageRoadOptions& options) {
    std::vector<std::string> argv;
    for (const int port : options.http_ports) {
        if (port < 1 || port > 65535)
            throw Error("HTTP port " + std::to_string(port) + " is not between 1 and 65535");
        argv.insert(argv.end(), {"-d", "tcp.port==" + std::to_string(port) + ",http"});
    }
    if (sslkeylogfile && !sslkeylogfile->empty())
        argv.insert(argv.end(), {"-o", "tls.keylog_file:" + *sslkeylogfile});
    return argv;
}

constexpr char occurrence_separator = '\f';

// Frame-pass fields: the frame's own facts and what occurs once per HTTP/1 message.
constexpr const char* frame_fields[] = {
    "frame.number",
    "tls.record.content_type",
    "frame.time",
    "tcp.stream",
    "ip.src",
    "ip.dst",
    "ipv6.src",
    "ipv6.dst",
    "tcp.srcport",
    "tcp.dstport",
    "udp.srcport",
    "udp.dstport",
    "http.request.method",
    "http.request.uri",
    "http.request.version",
    "http.request.line",
    "http.request.full_uri",
    "http.x_forwarded_for",
    "http.response.version",
    "http.response.code",
    "http.response.phrase",
    "http.response.line",
    "http.request_in",
    "http.response_for.uri",
    "http.file_data",
    "http2.headers.method",
    "http2.headers.status",
    "http2.type",
};

// The frame-pass line in per-occurrence field form, as the layers object the JSON form gives:
// one list per field, keyed by the field's name with "_" for ".".
Json layers_of_fields(std::string_view line, BodyForm body_form) {
    constexpr std::size_t count = std::size(frame_fields);
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    Json layers = Json::object();
    std::size_t start = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t end = k + 1 == count ? line.size() : line.find('\t', start);
        if (end == std::string_view::npos)
            throw ParseError("frame line has " + std::to_string(k + 1) + " fields, not " +
                             std::to_string(count));
        const std::string_view value = line.substr(start, end - start);
        start = end + 1;
        if (k + 1 == count && value.find('\t') != std::string_view::npos)
            throw ParseError("frame line has more than " + std::to_string(count) + " fields");
        if (value.empty())
            continue;
        std::string key(frame_fields[k]);
        std::replace(key.begin(), key.end(), '.', '_');
        const bool header_lines = key == "http_request_line" || key == "http_response_line";
        const bool body = key == "http_file_data";
        Json list = Json::array();
        for (std::size_t from = 0; from <= value.size();) {
            std::size_t to = value.find(occurrence_separator, from);
            if (to == std::string_view::npos)
                to = value.size();
            std::string v(value.substr(from, to - from));
            from = to + 1;
            // A header line's own end is written "\r\n" (or "\n"); what comes before it,
            // escapes included, is the value as the dissector shows it.
            if (header_lines) {
                if (v.ends_with("\\r\\n"))
                    v.replace(v.size() - 4, 4, "\r\n");
                else if (v.ends_with("\\n"))
                    v.replace(v.size() - 2, 2, "\n");
            }
            if (body)
                v = body_form == BodyForm::text ? body_text_to_hex(v) : strip_colons(v);
            list.push_back(std::move(v));
        }
        layers[body ? "http_file_data_hex" : key] = std::move(list);
    }
    return layers;
}

}  // namespace

std::vector<std::string> frame_pass_command(const std::string& tshark,
                                            const std::string& traffic_file,
                                            const OptText& sslkeylogfile,
                                            const MessageRoadOptions& options) {
    std::vector<std::string> argv{tshark, "-r",    traffic_file, "-Y", frame_pass_filter,
                                  "-T",   "fields"};
    for (const char* f : frame_fields)
        argv.insert(argv.end(), {"-e", f});
    // Every occurrence apart: fields end at a tab, occurrences at a form feed. The dissector
    // writes both characters escaped inside a value ("\t", "\f"), so neither can come from the
    // traffic; unquoted, nothing else needs undoing.
    argv.insert(argv.end(), {"-E", "separator=/t", "-E", "occurrence=a", "-E",
                             std::string("aggregator=") + occurrence_separator, "-E", "quote=n"});
    const auto rest = common_options(sslkeylogfile, options);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

std::vector<std::string> detail_pass_command(const std::string& tshark,
                                             const std::string& traffic_file,
                                             const OptText& sslkeylogfile,
                                             const MessageRoadOptions& options) {
    std::vector<std::string> argv{tshark, "-r", traffic_file,      "-Y", detail_pass_filter, "-T",
                                  "ek",   "-J", "frame http http2"};
    const auto rest = common_options(sslkeylogfile, options);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

void check_keylog(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw IoError("key-log '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw IoError("key-log '" + path + "' is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw IoError("key-log '" + path + "' cannot be read: " + std::strerror(errno));
    if (st.st_size == 0)
        throw IoError("key-log '" + path + "' is empty");
}

void check_capture(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        throw IoError("capture '" + path + "': empty file");
}

struct MessageReader::Frame {
    std::uint64_t number = 0;
    std::string_view protocols;
    std::string stream;
    std::string src, dst, src_port, dst_port;
    std::string_view time;
};

MessageReader::MessageReader(UrlTable& url_count, SessionListPtr session_data, BodyForm body_form,
                             DetailSource detail)
    : url_count_(url_count),
      sessions_(std::move(session_data)),
      body_form_(body_form),
      detail_(std::move(detail)) {}

MessageCounts MessageReader::counts() const {
    MessageCounts c = counts_;
    c.undissected_streams = c.undecrypted_tls_streams = 0;
    for (const std::string& s : data_streams_) {
        if (http_streams_.contains(s))
            continue;
        ++c.undissected_streams;
        if (tls_streams_.contains(s))
            ++c.undecrypted_tls_streams;
    }
    return c;
}

void MessageReader::read_line(std::string_view line, std::vector<HttpRecord>& out) {
    if (text::trim(line).empty())
        return;
    // The dissector's trees are shallow; the bound keeps a broken or hostile line from
    // recursing the parser's stack.
    if (json::nested_deeper_than(line))
        throw LimitError("frame line nested deeper than " + std::to_string(json::max_depth) +
                         " levels");
    Json doc;
    const Json* layers = nullptr;
    if (line.starts_with('{')) {
        doc = Json::parse(line.begin(), line.end(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            throw ParseError("frame line is not a JSON object");
        if (doc.contains("index"))
            return;
        layers = member(doc, "layers");
        if (!layers || !layers->is_object())
            throw ParseError("frame line has no \"layers\" object");
    } else {
        doc = layers_of_fields(line, body_form_);
        layers = &doc;
    }
    ++counts_.frames;

    Frame f;
    const std::string& number = first(*layers, "frame_number");
    f.number = std::strtoull(number.c_str(), nullptr, 10);
    f.stream = last(*layers, "tcp_stream");
    f.time = first(*layers, "frame_time");
    const bool tcp = member(*layers, "tcp_srcport") || member(*layers, "tcp_dstport");
    f.src_port = last(*layers, tcp ? "tcp_srcport" : "udp_srcport");
    f.dst_port = last(*layers, tcp ? "tcp_dstport" : "udp_dstport");

    const std::size_t http1 =
        texts(*layers, "http_request_method").size() + texts(*layers, "http_response_code").size();
    const bool http2 =
        member(*layers, "http2_headers_method") || member(*layers, "http2_headers_status");
    if (http1 == 0 && !http2) {
        // Payload that was not read as HTTP: an HTTP/2 control frame, or TCP data of a stream
        // that, unless a message turns up on it, the summary counts as not dissected.
        ++counts_.non_message_lines;
        if (member(*layers, "http2_type")) {
            http_streams_.insert(f.stream);  // read as HTTP/2: a control frame
        } else if (!f.stream.empty()) {
            data_streams_.insert(f.stream);
            if (member(*layers, "tls_record_content_type"))
                tls_streams_.insert(f.stream);
        }
        return;
    }
    http_streams_.insert(f.stream);
    // The innermost IP layer is the last ip or ipv6 of the protocol stack; its addresses are
    // that protocol's last occurrences (outer tunnel headers come first). Only a frame with
    // both kinds needs the stack, which the detail pass gives (asking for frame.protocols on
    // every frame costs the dissector about a tenth of its time).
    const bool has_v4 = member(*layers, "ip_src") != nullptr;
    const bool has_v6 = member(*layers, "ipv6_src") != nullptr;
    const bool mixed = has_v4 && has_v6;
    f.protocols = first(*layers, "frame_protocols");
    auto place = [&](const Json& addresses) {
        bool v6 = has_v6 && !has_v4;
        if (mixed) {
            std::size_t last_ip = std::string_view::npos, last_ipv6 = std::string_view::npos;
            for (std::size_t start = 0, i = 0; start <= f.protocols.size(); ++i) {
                std::size_t end = f.protocols.find(':', start);
                if (end == std::string_view::npos)
                    end = f.protocols.size();
                const std::string_view p = f.protocols.substr(start, end - start);
                if (p == "ip")
                    last_ip = i;
                else if (p == "ipv6")
                    last_ipv6 = i;
                start = end + 1;
            }
            v6 = last_ipv6 != std::string_view::npos &&
                 (last_ip == std::string_view::npos || last_ipv6 > last_ip);
        }
        f.src = last(addresses, v6 ? "ipv6_src" : "ip_src");
        f.dst = last(addresses, v6 ? "ipv6_dst" : "ip_dst");
    };
    if (http1 == 1 && !http2 && (!mixed || !f.protocols.empty())) {
        place(*layers);
        emit_http1(f, layers, out);
        return;
    }
    // Several messages, or HTTP/2: each message's own tree comes from the detail pass.
    const std::optional<std::string> detail = detail_ ? detail_(f.number) : std::nullopt;
    if (!detail)
        throw ParseError("frame " + number +
                         " needs the detail pass (several HTTP messages, HTTP/2, or IPv4 and "
                         "IPv6 layers), which did not print it");
    if (json::nested_deeper_than(*detail))
        throw LimitError("the detail pass printed frame " + number + " nested deeper than " +
                         std::to_string(json::max_depth) + " levels");
    const Json tree = Json::parse(detail->begin(), detail->end(), nullptr, false);
    const Json* detail_layers = tree.is_object() ? member(tree, "layers") : nullptr;
    if (!detail_layers)
        throw ParseError("the detail pass printed frame " + number + " without \"layers\"");
    ++counts_.detail_frames;
    if (mixed && f.protocols.empty())
        if (const Json* frame = member(*detail_layers, "frame"))
            f.protocols = first(*frame, "frame_frame_protocols");
    place(*layers);
    for (const Json* message : objects(*detail_layers, "http"))
        emit_http1(f, message, out);
    const auto h2_frames = objects(*detail_layers, "http2");
    for (const Json* h2 : h2_frames)
        emit_http2(f, h2, &h2_frames, out);
}

HttpRecord MessageReader::base_record(const Frame& f, bool request) const {
    HttpRecord r;
    r.http_type = request ? "Request" : "Response";
    r.ip = "Unknown";
    r.stream_id = f.stream;
    r.request_time = "Unknown";
    r.src_ip = f.src;
    r.server_ip = request ? f.dst : f.src;
    r.server_port = request ? f.dst_port : f.src_port;
    r.session_data = sessions_;
    return r;
}

void MessageReader::count_request(HttpRecord& r, const Frame& f, std::string_view xff) {
    UrlEntry& entry = url_count_[r.url];
    entry.count += 1;
    if (!xff.empty())
        r.ip = corvane::Offline_IP_query(text::trim(xff.substr(0, xff.find(','))));
    else if (!f.src.empty())
        r.ip = corvane::Offline_IP_query(f.src);
    SessionList& list = sessions_ ? *sessions_ : own_sessions_;
    const auto index = static_cast<std::uint32_t>(list.size());
    list.push_back({r.stream_id.value_or(""), r.ip, r.url.value_or("")});
    auto [slot, fresh] = by_frame_.try_emplace(f.number, index, 0);
    slot->second.second += 1;
    by_stream_url_[detail::stream_url_hash(f.stream, r.url.value_or(""))] = index;

    SourceEntry& source = entry.source_ips[r.ip];
    source.count += 1;
    source.methods.add(r.method);
    if (!f.time.empty()) {
        r.request_time = convert_frame_time(f.time);
        source.request_time.add(r.request_time);
    }
    const HeaderMap& headers = std::get<HeaderMap>(r.headers);
    auto ua = headers.find("User-Agent");
    if (ua == headers.end() && r.http2_stream)
        ua = headers.find("user-agent");  // HTTP/2 names are lower case
    if (ua != headers.end())
        source.ua.add(ua->second);
    detail::file_findings(entry, source, r.uri);
    detail::file_body_findings(r);
}

void MessageReader::file_response(HttpRecord& r, std::optional<std::uint32_t> request,
                                  const OptText& linked_url) {
    const SessionList& list = sessions_ ? *sessions_ : own_sessions_;
    if (request && *request < list.size()) {
        r.ip = list[*request].client_ip;
        r.url = list[*request].url;
    } else if (linked_url) {
        r.url = linked_url;  // the dissector saw the request, but it gave no record here
    } else {
        ++counts_.orphan_responses;
        r.url = "";
    }
    url_count_[r.url].source_ips[r.ip].status_codes.add(r.response_code);
}

void MessageReader::emit_http1(const Frame& f, const void* message_ptr,
                               std::vector<HttpRecord>& out) {
    const Json& m = *static_cast<const Json*>(message_ptr);
    // Frame-pass fields are named "http_x", the detail pass's "http_http_x".
    const std::string p = member(m, "http_http_request_method") ||
                                  member(m, "http_http_response_code") ||
                                  member(m, "http_http_response_version")
                              ? "http_http_"
                              : "http_";
    const std::string& method = first(m, p + "request_method");
    const bool request = !method.empty();
    if (!request && texts(m, p + "response_code").empty())
        return;  // an HTTP layer without a message (continuation data)
    HttpRecord r = base_record(f, request);
    const auto body = texts(m, p + "file_data");
    r.file_data = "";  // as the field road writes a message without a body
    if (const auto hex = texts(m, p + "file_data_hex"); !hex.empty())
        r.file_data = *hex.front();  // the field form, already bytes
    else if (!body.empty())
        r.file_data = body_form_ == BodyForm::text ? text::hex_encode(*body.front())
                                                   : strip_colons(*body.front());
    if (request) {
        r.uri = optional_text(m, p + "request_uri").value_or("");
        r.url = optional_text(m, p + "request_full_uri").value_or("");
        r.method = method;
        r.http_version = optional_text(m, p + "request_version").value_or("");
        r.response_phrase = "";
        r.response_code = "";
        r.headers = parse_headers(join_header_lines(texts(m, p + "request_line")));
        count_request(r, f, first(m, p + "x_forwarded_for"));
        // An HTTP/1.1 upgrade to h2c is answered on HTTP/2 stream 1.
        const HeaderMap& headers = std::get<HeaderMap>(r.headers);
        for (const auto& [name, value] : headers)
            if (text::ascii_iequals(name, "Upgrade") &&
                text::ascii_iequals(text::trim(value), "h2c"))
                by_h2_stream_[stream_key(f.stream, "1")] =
                    static_cast<std::uint32_t>((sessions_ ? *sessions_ : own_sessions_).size() - 1);
    } else {
        r.uri = "";
        r.method = "";
        r.http_version = optional_text(m, p + "response_version").value_or("");
        r.response_code = first(m, p + "response_code");
        r.response_phrase = optional_text(m, p + "response_phrase").value_or("");
        r.headers = parse_headers(join_header_lines(texts(m, p + "response_line")));
        std::optional<std::uint32_t> request_index;
        const OptText linked = optional_text(m, p + "response_for_uri");
        if (linked) {
            // The request's frame, and within it the request of that URL; pipelined answers
            // after the first carry no frame link, so their stream and URL find the request.
            const std::string& in = first(m, p + "request_in");
            const SessionList& list = sessions_ ? *sessions_ : own_sessions_;
            if (const auto it = by_frame_.find(std::strtoull(in.c_str(), nullptr, 10));
                !in.empty() && it != by_frame_.end()) {
                const auto [begin, count] = it->second;
                for (std::uint32_t i = begin; i < begin + count && i < list.size(); ++i)
                    if (list[i].url == *linked) {
                        request_index = i;
                        break;
                    }
                // A lone request that got its final answer needs no frame link any more; an
                // interim answer (1xx) leaves it for the one that follows.
                if (request_index && count == 1 && !r.response_code->starts_with('1'))
                    by_frame_.erase(it);
            }
            if (!request_index)
                if (const auto it = by_stream_url_.find(detail::stream_url_hash(f.stream, *linked));
                    it != by_stream_url_.end() && list[it->second].stream_id == f.stream &&
                    list[it->second].url == *linked)
                    request_index = it->second;
        }
        file_response(r, request_index, linked);
    }
    out.push_back(std::move(r));
}

void MessageReader::emit_http2(const Frame& f, const void* message_ptr, const void* frames_ptr,
                               std::vector<HttpRecord>& out) {
    const Json& m = *static_cast<const Json*>(message_ptr);
    const auto& frames = *static_cast<const std::vector<const Json*>*>(frames_ptr);
    const std::string& method = first(m, "http2_http2_headers_method");
    const std::string& status = first(m, "http2_http2_headers_status");
    if (first(m, "http2_http2_type") != "1" || (method.empty() && status.empty()))
        return;
    const bool request = !method.empty();
    const std::string& h2_stream = first(m, "http2_http2_streamid");
    HttpRecord r = base_record(f, request);
    r.http2_stream = h2_stream;
    r.http_version = "HTTP/2";
    // Request and response bodies are the DATA frames of the same stream in this packet.
    std::string body;
    for (const Json* other : frames)
        if (first(*other, "http2_http2_type") == "0" &&
            first(*other, "http2_http2_streamid") == h2_stream)
            for (const std::string* data : texts(*other, "http2_http2_data_data"))
                body += strip_colons(*data);
    r.file_data = std::move(body);
    HeaderMap headers;
    const std::string& authority = first(m, "http2_http2_headers_authority");
    if (!authority.empty())
        headers.insert_or_assign("Host", authority);
    const auto names = texts(m, "http2_http2_header_name");
    const auto values = texts(m, "http2_http2_header_value");
    std::string xff;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i]->starts_with(':'))
            continue;
        const std::string value = i < values.size() ? *values[i] : std::string();
        if (xff.empty() && text::ascii_iequals(*names[i], "x-forwarded-for"))
            xff = value;
        headers.insert_or_assign(*names[i], value);
    }
    r.headers = std::move(headers);
    if (request) {
        const std::string& path = first(m, "http2_http2_headers_path");
        r.method = method;
        r.uri = path;
        OptText full = optional_text(m, "http2_http2_request_full_uri");
        if (!full) {
            const std::string& scheme = first(m, "http2_http2_headers_scheme");
            full = (scheme.empty() ? std::string("http") : scheme) + "://" + authority + path;
        }
        r.url = std::move(full);
        r.response_phrase = "";
        r.response_code = "";
        count_request(r, f, xff);
        by_h2_stream_[stream_key(f.stream, h2_stream)] =
            static_cast<std::uint32_t>((sessions_ ? *sessions_ : own_sessions_).size() - 1);
    } else {
        r.uri = "";
        r.method = "";
        r.response_code = status;
        r.response_phrase = "";
        std::optional<std::uint32_t> request_index;
        if (const auto it = by_h2_stream_.find(stream_key(f.stream, h2_stream));
            it != by_h2_stream_.end())
            request_index = it->second;
        file_response(r, request_index, std::nullopt);
    }
    out.push_back(std::move(r));
}

}  // namespace vorlane::tarvik
