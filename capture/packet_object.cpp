// SPDX-License-Identifier: Apache-2.0
// HTTP records from packet objects.

#include <ctime>
#include <utility>

#include "capture/road_shared.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

std::string without_colons(const std::string& s) {
    return text::replace_all(s, ":", "");
}

// An HTTP body: the body field, replaced by the undissected data field where there is one.
std::string body_of(const PacketLayer& http, bool with_data_field) {
    std::string body;
    if (const auto* f = http.field("http.file_data"))
        body = without_colons(f->text());
    if (with_data_field)
        if (const auto* f = http.field("data"))
            body = without_colons(f->text());
    return body;
}

}  // namespace

const PacketField* PacketLayer::field(std::string_view field_name) const {
    for (const auto& f : fields)
        if (f.name == field_name)
            return &f;
    return nullptr;
}

const std::string& PacketLayer::text(std::string_view field_name) const {
    if (const auto* f = field(field_name))
        return f->text();
    throw ParseError("layer '" + name + "' has no field '" + std::string(field_name) + "'");
}

std::vector<const PacketField*> PacketLayer::all_fields(std::string_view field_name) const {
    std::vector<const PacketField*> out;
    for (const auto& f : fields)
        if (f.name == field_name)
            out.push_back(&f);
    return out;
}

const PacketLayer* Packet::layer(std::string_view layer_name) const {
    for (const auto& l : layers)
        if (l.name == layer_name)
            return &l;
    return nullptr;
}

const PacketLayer& Packet::require_layer(std::string_view layer_name) const {
    if (const auto* l = layer(layer_name))
        return *l;
    throw ParseError("packet " + std::to_string(number) + " has no '" + std::string(layer_name) +
                     "' layer");
}

std::string format_capture_time(const CaptureTime& t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    if (!::localtime_r(&tt, &tm))
        throw Error("capture time " + std::to_string(tt) + " cannot be shown as a local time");
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

namespace {

// A request: method and full URI. A response: its header lines and the URI it answers (its
// request's, which the dissector links as http.response_for.uri).
const PacketField* request_uri_of(const PacketLayer& http) {
    const PacketField* uri = http.field("http.request.full_uri");
    return uri && http.has_field("http.request.method") ? uri : nullptr;
}

const PacketField* response_uri_of(const PacketLayer& http) {
    if (!http.has_field("http.response.line"))
        return nullptr;
    const PacketField* uri = http.field("http.request.full_uri");
    return uri ? uri : http.field("http.response_for.uri");
}

// The source address of the innermost IP layer: a tunnel (VXLAN, GRE, Teredo) or an ICMP error
// carries the packet of the real sender inside the outer one.
const PacketField* innermost_source(const Packet& pkt) {
    for (auto it = pkt.layers.rbegin(); it != pkt.layers.rend(); ++it) {
        if (it->name == "ip")
            return it->field("ip.src");
        if (it->name == "ipv6")
            return it->field("ipv6.src");
    }
    return nullptr;
}

// The request target as sent, query included: the request line's URI, else the full URI
// without scheme and authority.
std::string request_target(const PacketLayer& http, const std::string& full_uri) {
    if (const auto* target = http.field("http.request.uri"))
        return target->text();
    std::string_view rest = full_uri;
    if (const auto at = rest.find("://"); at != std::string_view::npos) {
        const auto end = rest.find_first_of("/?#", at + 3);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::string(rest);
}

}  // namespace

std::vector<const PacketLayer*> http_messages(const Packet& pkt) {
    std::vector<const PacketLayer*> out;
    for (const auto& layer : pkt.layers)
        if (layer.name == "http" && (request_uri_of(layer) || response_uri_of(layer)))
            out.push_back(&layer);
    return out;
}

HttpRecord tarvik(const Packet& pkt, UrlTable& url_count, const SessionListPtr& session_data) {
    return tarvik(pkt, pkt.layer("http"), url_count, session_data);
}

HttpRecord tarvik(const Packet& pkt, const PacketLayer* http, UrlTable& url_count,
                  const SessionListPtr& session_data) {
    HttpRecord record;
    record.uri = record.url = record.method = record.stream_id = std::string();
    record.file_data = record.http_version = record.response_phrase = record.response_code =
        std::string();
    record.headers = std::string();
    record.session_data = session_data;

    const PacketField* request_uri = http ? request_uri_of(*http) : nullptr;
    const PacketField* response_uri = http && !request_uri ? response_uri_of(*http) : nullptr;

    if (request_uri) {
        record.http_type = "Request";
        const std::string full_uri = request_uri->text();
        record.uri = uri_path(full_uri);
        record.url = full_uri;
        UrlEntry& entry = url_count[full_uri];
        entry.count += 1;
        record.method = http->text("http.request.method");

        std::string label = "Unknown";
        if (const auto* xff = http->field("http.x_forwarded_for")) {
            const std::string& all = xff->text();
            record.ip = text::trim(std::string_view(all).substr(0, all.find(',')));
            label = corvane::Offline_IP_query(record.ip);
        } else if (const auto* source = innermost_source(pkt)) {
            record.ip = source->text();
            label = corvane::Offline_IP_query(record.ip);
        }
        if (session_data)
            session_data->push_back({pkt.require_layer("tcp").text("tcp.stream"), label, full_uri});

        SourceEntry& source = entry.source_ips[label];
        source.count += 1;
        source.methods.add(*record.method);
        record.http_version = http->text("http.request.version");

        if (!pkt.time)
            throw ParseError("packet " + std::to_string(pkt.number) + " has no capture time");
        record.request_time = format_capture_time(*pkt.time);
        source.request_time.add(*record.request_time);

        record.headers = processing_head_json(http->all_fields("http.request.line"));
        if (const HeaderMap* headers = header_map(record)) {
            if (auto it = headers->find("User-Agent"); it != headers->end())
                source.ua.add(it->second);
        }
        record.stream_id = pkt.require_layer("tcp").text("tcp.stream");
        record.file_data = body_of(*http, true);

        const auto& scanner = state().scanner;
        const auto results = scanner.scan_url(request_target(*http, full_uri));
        entry.danger.add(scanner.summarise(results).key());
        detail::file_body_findings(record);
    } else if (response_uri) {
        record.http_type = "Response";
        const std::string full_uri = response_uri->text();
        record.uri = uri_path(full_uri);
        record.url = full_uri;
        if (const auto* phrase = http->field("http.response.phrase"))
            record.response_phrase = phrase->text();
        record.headers = processing_head_json(http->all_fields("http.response.line"));
        record.stream_id = pkt.require_layer("tcp").text("tcp.stream");
        record.file_data = body_of(*http, false);
        record.http_version = http->text("http.response.version");
        record.response_code = http->text("http.response.code");

        std::string label = "Unknown";
        if (session_data) {
            if (const std::size_t hit = session_data->first_match(*record.stream_id, full_uri);
                hit != SessionList::npos)
                label = std::as_const(*session_data)[hit].client_ip;
        }
        url_count[full_uri].source_ips[label].status_codes.add(*record.response_code);
    }
    return record;
}

}  // namespace vorlane::tarvik
