// SPDX-License-Identifier: Apache-2.0
#include "model/json.h"

#include "model/error.h"

namespace vorlane::json {

std::string key_text(const OptText& key) {
    return key ? *key : std::string(1, '\0');
}

Value to_value(const OptText& text) {
    return text ? Value(*text) : Value(nullptr);
}

Value to_value(const KeyCounter& counter) {
    Value v = Value::object();
    for (const auto& [key, n] : counter)
        v[key_text(key)] = n;
    return v;
}

Value to_value(const Counter<std::string>& counter) {
    Value v = Value::object();
    for (const auto& [key, n] : counter)
        v[key] = n;
    return v;
}

Value to_value(const Finding& f) {
    Value v = Value::object();
    v["rule_type"] = f.rule_type;
    v["rule_name"] = f.rule_name;
    v["matched"] = f.matched;
    v["position"] = f.position;
    v["context"] = f.context;
    v["severity"] = f.severity;
    return v;
}

Value to_value(const SourceEntry& e) {
    Value v = Value::object();
    v["count"] = e.count;
    v["methods"] = to_value(e.methods);
    v["status_codes"] = to_value(e.status_codes);
    v["UA"] = to_value(e.ua);
    v["sizes"] = to_value(e.sizes);
    v["frontend"] = to_value(e.frontend);
    v["request_time"] = to_value(e.request_time);
    v["backend"] = to_value(e.backend);
    Value danger = Value::array();
    for (const auto& f : e.danger)
        danger.push_back(to_value(f));
    v["danger"] = std::move(danger);
    return v;
}

Value to_value(const UrlEntry& e) {
    Value v = Value::object();
    v["count"] = e.count;
    Value sources = Value::object();
    for (const auto& [label, source] : e.source_ips)
        sources[label] = to_value(source);
    v["source_ips"] = std::move(sources);
    v["danger_count"] = e.danger_count;
    v["danger"] = to_value(e.danger);
    return v;
}

Value to_value(const GlobalStats& s) {
    Value v = Value::object();
    v["request_total"] = s.request_total;
    v["danger_total"] = s.danger_total ? Value(*s.danger_total) : Value("");
    v["total_unique_ips"] = s.total_unique_ips;
    v["total_unique_uris"] = s.total_unique_uris;
    v["total_unique_status_code"] = s.total_unique_status_code;
    return v;
}

Value to_value(const UrlTable& t) {
    Value v = Value::object();
    for (const auto& [key, entry] : t.urls)
        v[key_text(key)] = to_value(entry);
    if (t.global_stats)
        v["_global_stats"] = to_value(*t.global_stats);
    return v;
}

Value to_value(const SessionEntry& e) {
    Value v = Value::object();
    v["stream_id"] = e.stream_id;
    v["client_ip"] = e.client_ip;
    v["url"] = e.url;
    return v;
}

Value to_value(const SessionList& list) {
    Value v = Value::array();
    for (const auto& e : list)
        v.push_back(to_value(e));
    return v;
}

Value to_value(const HeaderMap& headers) {
    Value v = Value::object();
    for (const auto& [name, value] : headers)
        v[name] = value;
    return v;
}

Value to_value(const Headers& headers) {
    if (const auto* map = std::get_if<HeaderMap>(&headers))
        return to_value(*map);
    return Value(std::get<std::string>(headers));
}

namespace {

// A body finding: where in the body, then a finding's keys and its decoding.
Value body_finding_value(const Finding& f) {
    Value v = Value::object();
    v["part"] = f.part;
    v["rule_type"] = f.rule_type;
    v["rule_name"] = f.rule_name;
    v["matched"] = f.matched;
    v["position"] = f.position;
    v["context"] = f.context;
    v["severity"] = f.severity;
    v["decoding"] = f.decoding;
    return v;
}

void write_extras(Value& v, const HttpRecord& r) {
    const std::pair<const char*, const OptText*> extras[] = {{"src_ip", &r.src_ip},
                                                             {"server_ip", &r.server_ip},
                                                             {"server_port", &r.server_port},
                                                             {"http2_stream", &r.http2_stream}};
    for (const auto& [key, value] : extras)
        if (*value)
            v[key] = **value;
    if (!r.body_findings.empty()) {
        Value list = Value::array();
        for (const Finding& f : r.body_findings)
            list.push_back(body_finding_value(f));
        v["body_findings"] = std::move(list);
    }
    if (r.body_scan_note)
        v["body_scan_note"] = *r.body_scan_note;
}

Value record_value(const HttpRecord& r, bool with_sessions) {
    Value v = Value::object();
    v["http_type"] = r.http_type;
    v["uri"] = to_value(r.uri);
    v["url"] = to_value(r.url);
    v["method"] = to_value(r.method);
    v["ip"] = r.ip;
    v["stream_id"] = to_value(r.stream_id);
    v["headers"] = to_value(r.headers);
    v["file_data"] = to_value(r.file_data);
    v["http_version"] = to_value(r.http_version);
    v["response_phrase"] = to_value(r.response_phrase);
    v["response_code"] = to_value(r.response_code);
    v["request_time"] = to_value(r.request_time);
    if (with_sessions)
        v["session_data"] = r.session_data ? to_value(*r.session_data) : Value(nullptr);
    write_extras(v, r);
    return v;
}

}  // namespace

Value to_value(const HttpRecord& r) {
    return record_value(r, true);
}

Value record_line(const HttpRecord& r) {
    return record_value(r, false);
}

namespace {

OptText read_text(const Value& record, const char* key, bool required) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) {
        if (required)
            throw ParseError(std::string("record has no text \"") + key + "\"");
        return std::nullopt;
    }
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return it->dump();
    throw ParseError(std::string("record key \"") + key + "\" is " + it->type_name() +
                     ", not text");
}

}  // namespace

HttpRecord record_from_value(const Value& v) {
    if (!v.is_object())
        throw ParseError(std::string("record is ") + v.type_name() + ", not an object");
    HttpRecord r;
    r.http_type = *read_text(v, "http_type", true);
    r.uri = read_text(v, "uri", false);
    r.url = read_text(v, "url", false);
    r.method = read_text(v, "method", false);
    r.ip = read_text(v, "ip", false).value_or("");
    r.stream_id = read_text(v, "stream_id", false);
    const auto headers = v.find("headers");
    if (headers == v.end() || headers->is_null()) {
        throw ParseError("record has no \"headers\"");
    } else if (headers->is_string()) {
        r.headers = headers->get<std::string>();
    } else if (headers->is_object()) {
        HeaderMap map;
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string())
                throw ParseError("header \"" + name + "\" is " + value.type_name() + ", not text");
            map.insert_or_assign(name, value.get<std::string>());
        }
        r.headers = std::move(map);
    } else {
        throw ParseError(std::string("record key \"headers\" is ") + headers->type_name() +
                         ", not an object or text");
    }
    r.file_data = read_text(v, "file_data", false);
    r.http_version = read_text(v, "http_version", false);
    r.response_phrase = read_text(v, "response_phrase", false);
    r.response_code = read_text(v, "response_code", false);
    r.request_time = read_text(v, "request_time", false);
    r.src_ip = read_text(v, "src_ip", false);
    r.server_ip = read_text(v, "server_ip", false);
    r.server_port = read_text(v, "server_port", false);
    r.http2_stream = read_text(v, "http2_stream", false);
    if (const auto body = v.find("body_findings"); body != v.end() && !body->is_null()) {
        if (!body->is_array())
            throw ParseError(std::string("record key \"body_findings\" is ") + body->type_name() +
                             ", not a list");
        for (const auto& e : *body) {
            if (!e.is_object())
                throw ParseError("body finding is not an object");
            Finding f;
            f.part = read_text(e, "part", false).value_or("");
            f.rule_type = read_text(e, "rule_type", false).value_or("");
            f.rule_name = read_text(e, "rule_name", false).value_or("");
            f.matched = read_text(e, "matched", false).value_or("");
            f.position = read_text(e, "position", false).value_or("");
            f.context = read_text(e, "context", false).value_or("");
            f.severity = read_text(e, "severity", false).value_or("");
            f.decoding = read_text(e, "decoding", false).value_or("");
            r.body_findings.push_back(std::move(f));
        }
    }
    r.body_scan_note = read_text(v, "body_scan_note", false);
    const auto sessions = v.find("session_data");
    if (sessions != v.end() && !sessions->is_null()) {
        if (!sessions->is_array())
            throw ParseError(std::string("record key \"session_data\" is ") +
                             sessions->type_name() + ", not a list");
        auto list = std::make_shared<SessionList>();
        for (const auto& e : *sessions) {
            if (!e.is_object())
                throw ParseError("session entry is not an object");
            list->push_back({read_text(e, "stream_id", true).value(),
                             read_text(e, "client_ip", true).value(),
                             read_text(e, "url", true).value()});
        }
        r.session_data = std::move(list);
    }
    return r;
}

bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string dump(const Value& value, int indent) {
    return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

}  // namespace vorlane::json
