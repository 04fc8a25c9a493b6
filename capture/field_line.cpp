// SPDX-License-Identifier: Apache-2.0
// One dissector field line -> one HTTP record, counted in the caller's tables.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capture/road_shared.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

constexpr std::size_t field_count = 14;

enum Field : std::size_t {
    f_stream_id,
    f_method,
    f_uri,
    f_version,
    f_request_line,
    f_response_version,
    f_response_code,
    f_response_phrase,
    f_response_line,
    f_file_data,
    f_ip_src,
    f_full_uri,
    f_x_forwarded_for,
    f_time,
};

bool only_chars(std::string_view s, std::string_view allowed_extra, bool digits) {
    for (const char c : s) {
        const bool digit = c >= '0' && c <= '9';
        if (!(digits && digit) && allowed_extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// Finds the fourteen fields of a dissector line from its structure: every field is empty or
// a quoted text, fields are joined by "|". Inside a quoted field tshark writes quotes and "|"
// as they are, so a "|" is a boundary only where a closing quote (or an empty field) precedes
// it and an opening quote (or an empty field, or the end) follows it. Where several cuttings
// fit, the first pass also asks each field to look like what the dissector writes there.
// Asked to, it goes on after the first cutting to learn whether another one fits as well.
class StructuralSplitter {
public:
    void reset(std::string_view line) {
        line_ = line;
        cuts_.clear();
        for (const char* p = static_cast<const char*>(std::memchr(line.data(), '|', line.size()));
             p; p = static_cast<const char*>(std::memchr(
                    p + 1, '|', line.size() - static_cast<std::size_t>(p + 1 - line.data())))) {
            const auto i = static_cast<std::size_t>(p - line.data());
            const bool before = i == 0 || line[i - 1] == '"' || line[i - 1] == '|';
            const bool after = i + 1 == line.size() || line[i + 1] == '"' || line[i + 1] == '|';
            if (before && after)
                cuts_.push_back(i);
        }
    }

    // The fields' contents, when the line has the dissector's shape. With `ambiguous` the
    // search looks for a second cutting too; the fields are still those of the first. Exactly
    // thirteen candidate cuts admit one cutting only, so ordinary lines pay nothing for this.
    bool split(bool checked, std::array<std::string_view, field_count>& out,
               bool* ambiguous = nullptr) {
        if (cuts_.size() < field_count - 1)
            return false;
        checked_ = checked;
        failed_.assign(field_count * (cuts_.size() + 1), 0);
        budget_start_ = 200000 + 64 * cuts_.size();
        budget_ = budget_start_;
        found_ = 0;
        wanted_ = ambiguous && cuts_.size() > field_count - 1 ? 2 : 1;
        const bool all_found = match(0, 0, 0);
        if (wanted_ == 1 && !all_found)
            return false;
        if (wanted_ == 2) {
            if (found_ == 0)
                return false;
            // A search that ran out of budget could not show the first cutting to be the
            // only one.
            *ambiguous = all_found || budget_ == 0;
            spans_ = first_;
        }
        for (std::size_t k = 0; k < field_count; ++k)
            out[k] = line_.substr(spans_[k].first, spans_[k].second - spans_[k].first);
        return true;
    }

private:
    using Span = std::pair<std::size_t, std::size_t>;

    // Fields whose text never holds a quote (versions, codes, addresses, times, ...).
    static bool quote_free(std::size_t k) {
        return k != f_uri && k != f_request_line && k != f_response_line && k != f_file_data &&
               k != f_full_uri;
    }

    bool plausible(std::size_t k, std::string_view v) const {
        switch (k) {
            case f_stream_id:
            case f_response_code:
                return only_chars(v, ",", true);
            case f_ip_src:
                return only_chars(v, ".,", true);
            case f_request_line:
            case f_response_line:
                return v.empty() || v.ends_with("\\r\\n");
            case f_full_uri: {
                // tshark builds the full URI from the host and the request target.
                const auto& u = spans_[f_uri];
                std::string_view target = line_.substr(u.first, u.second - u.first);
                if (const auto comma = target.rfind(','); comma != std::string_view::npos)
                    target.remove_prefix(comma + 1);
                return v.empty() || v.ends_with(target);
            }
            default:
                return true;
        }
    }

    // Field k starts at `start`; `index` is the first cut at or after `start`.
    bool match(std::size_t k, std::size_t start, std::size_t index) {
        if (budget_ == 0)
            return false;
        --budget_;
        const std::size_t n = line_.size();
        if (k == field_count - 1) {
            if (start == n) {
                spans_[k] = {n, n};
                return complete();
            }
            if (line_[start] != '"' || n - start < 2 || line_[n - 1] != '"')
                return false;
            const std::string_view v = line_.substr(start + 1, n - start - 2);
            if (checked_ && (v.find('"') != std::string_view::npos || !plausible(k, v)))
                return false;
            spans_[k] = {start + 1, n - 1};
            return complete();
        }
        std::uint8_t& failed = failed_[k * (cuts_.size() + 1) + index];
        if (failed)
            return false;
        // A field start is a dead end only when no cutting at all went through it: reached
        // again after other earlier fields, it leads to a second cutting.
        const std::size_t found_before = found_;
        if (start < n && line_[start] == '|') {
            if (index < cuts_.size() && cuts_[index] == start) {
                spans_[k] = {start, start};
                if (match(k + 1, start + 1, index + 1))
                    return true;
            }
            failed = found_ == found_before;
            return false;
        }
        if (start >= n || line_[start] != '"') {
            failed = 1;
            return false;
        }
        std::size_t i = index;
        if (checked_ && quote_free(k)) {
            const std::size_t close = line_.find('"', start + 1);
            if (close == std::string_view::npos) {
                failed = 1;
                return false;
            }
            i = static_cast<std::size_t>(
                std::lower_bound(cuts_.begin() + static_cast<std::ptrdiff_t>(index), cuts_.end(),
                                 close + 1) -
                cuts_.begin());
            if (i == cuts_.size() || cuts_[i] != close + 1) {
                failed = 1;
                return false;
            }
            spans_[k] = {start + 1, close};
            if (plausible(k, line_.substr(start + 1, close - start - 1)) &&
                match(k + 1, close + 2, i + 1))
                return true;
            failed = found_ == found_before;
            return false;
        }
        for (; i < cuts_.size(); ++i) {
            if (budget_ == 0)
                return false;
            --budget_;
            const std::size_t cut = cuts_[i];
            if (cut < start + 2 || line_[cut - 1] != '"')
                continue;
            const std::string_view v = line_.substr(start + 1, cut - start - 2);
            if (checked_ && !plausible(k, v))
                continue;
            spans_[k] = {start + 1, cut - 1};
            if (match(k + 1, cut + 1, i + 1))
                return true;
        }
        failed = found_ == found_before;
        return false;
    }

    // A whole cutting fits. While a second one is sought the first is kept, and the search
    // for another gets a budget of its own.
    bool complete() {
        if (++found_ < wanted_) {
            first_ = spans_;
            budget_ = budget_start_;
            return false;
        }
        return true;
    }

    std::string_view line_;
    std::vector<std::size_t> cuts_;
    std::vector<std::uint8_t> failed_;
    std::array<Span, field_count> spans_{};
    std::array<Span, field_count> first_{};
    std::size_t budget_ = 0;
    std::size_t budget_start_ = 0;
    std::size_t found_ = 0;
    std::size_t wanted_ = 1;
    bool checked_ = true;
};

// The delimited-text reading: "|" separates fields, a field that starts with a quote runs to
// the next lone quote ("" inside is one quote), only the first record of the text counts.
std::vector<OptText> split_delimited(std::string_view s) {
    std::vector<OptText> fields;
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (n == 0 || s[0] == '\n' || s[0] == '\r')
        return fields;
    while (true) {
        std::string field;
        if (i < n && s[i] == '"') {
            ++i;
            while (i < n) {
                if (s[i] == '"') {
                    if (i + 1 < n && s[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += s[i++];
            }
        }
        // Unquoted text, or whatever follows a closing quote, runs to the next "|".
        while (i < n && s[i] != '|' && s[i] != '\n' && s[i] != '\r')
            field += s[i++];
        fields.emplace_back(std::move(field));
        if (i < n && s[i] == '|') {
            ++i;
            continue;
        }
        break;
    }
    return fields;
}

// 1xx answers other than 101 precede the final response of the same request.
bool only_informational(std::string_view codes) {
    bool any = false;
    std::size_t start = 0;
    while (start <= codes.size()) {
        std::size_t end = codes.find(',', start);
        if (end == std::string_view::npos)
            end = codes.size();
        const std::string_view code = codes.substr(start, end - start);
        if (code.size() != 3 || code[0] != '1' || code == "101")
            return false;
        any = true;
        start = end + 1;
    }
    return any;
}

// The header field as parse_headers expects it: each escaped line end (followed by the ","
// that joins occurrences) becomes one line feed. A header line that a client ended with a bare
// line feed arrives as "\n" without "\r"; at the end of an occurrence it is a line end too.
std::string unescape_header_block(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t hit = s.find("\\n", from);
        if (hit == std::string_view::npos)
            break;
        std::size_t start = hit;
        if (hit >= i + 2 && s[hit - 2] == '\\' && s[hit - 1] == 'r') {
            start = hit - 2;
        } else if (hit + 2 != s.size() && s[hit + 2] != ',') {
            from = hit + 2;  // a "\n" inside a value
            continue;
        }
        out.append(s.substr(i, start - i));
        out += '\n';
        i = hit + 2;
        if (i < s.size() && s[i] == ',')
            ++i;
        from = i;
    }
    out.append(s.substr(i));
    return out;
}

BodyForm ask_dissector_body_form() {
    try {
        const auto& tshark = state().tshark;
        if (!tshark)
            return BodyForm::text;
        auto p = Process::start({*tshark, "-G", "fields"});
        BodyForm form = BodyForm::text;
        std::string line;
        while (true) {
            try {
                if (!p->read_line(line))
                    break;
            } catch (const DecodeError&) {
                continue;
            }
            // F <name> <abbrev> <type> ...
            const auto abbrev = line.find("\thttp.file_data\t");
            if (abbrev == std::string::npos || !line.starts_with("F\t"))
                continue;
            const std::string_view type = std::string_view(line).substr(
                abbrev + std::string_view("\thttp.file_data\t").size());
            if (type.starts_with("FT_BYTES"))
                form = BodyForm::hex;
        }
        p->wait();
        return form;
    } catch (const std::exception&) {
        return BodyForm::text;
    }
}

// The fields of one line as views into the line (or, for the rare line that needs unquoting,
// into storage of this thread). Valid until the next split on the same thread.
struct Fields {
    std::array<std::string_view, field_count> v{};
    std::size_t count = 0;

    bool present(std::size_t i) const { return i < count; }
    bool empty(std::size_t i) const { return i >= count || v[i].empty(); }
    OptText text(std::size_t i) const {
        return present(i) ? OptText(std::string(v[i])) : std::nullopt;
    }
};

// `ambiguous`, when given, tells whether the line's structure admits more than one cutting.
void split_fields(std::string_view line, Fields& out, bool* ambiguous = nullptr) {
    if (ambiguous)
        *ambiguous = false;
    if (line.size() > field_size_limit + 2 * field_count + 2) {
        // Only a field beyond the limit can make a line this long.
        const auto fields = split_delimited(line);
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i] && fields[i]->size() > field_size_limit)
                throw ParseError(
                    "field " + std::to_string(i) + " holds " + std::to_string(fields[i]->size()) +
                    " characters, more than the limit of " + std::to_string(field_size_limit));
    }
    std::string_view body = line;
    if (body.ends_with('\n'))
        body.remove_suffix(1);
    if (body.ends_with('\r'))
        body.remove_suffix(1);
    if (!std::memchr(body.data(), '\n', body.size()) &&
        !std::memchr(body.data(), '\r', body.size())) {
        thread_local StructuralSplitter splitter;
        splitter.reset(body);
        if (splitter.split(true, out.v, ambiguous) || splitter.split(false, out.v, ambiguous)) {
            out.count = field_count;
            return;
        }
    }
    thread_local std::vector<OptText> storage;
    storage = split_delimited(line);
    if (storage.empty())
        throw ParseError("empty field line: no fields");
    out.count = std::min(storage.size(), field_count);
    for (std::size_t i = 0; i < out.count; ++i)
        out.v[i] = *storage[i];
}

HeaderMap header_block(const Fields& f, std::size_t position, const char* what) {
    if (!f.present(position))
        throw ParseError(std::string(what) + " line has no header field (it has " +
                         std::to_string(f.count) + " fields)");
    return parse_headers(unescape_header_block(f.v[position]));
}

}  // namespace

BodyForm dissector_body_form() {
    static const BodyForm form = ask_dissector_body_form();
    return form;
}

std::string body_text_to_hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' && i + 1 < text.size()) {
            switch (text[i + 1]) {
                case 'b':
                    byte = 0x08, ++i;
                    break;
                case 't':
                    byte = 0x09, ++i;
                    break;
                case 'n':
                    byte = 0x0A, ++i;
                    break;
                case 'f':
                    byte = 0x0C, ++i;
                    break;
                case 'r':
                    byte = 0x0D, ++i;
                    break;
                default:
                    break;
            }
        }
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::vector<OptText> split_field_line(std::string_view line) {
    return split_field_line_checked(line, nullptr);
}

std::vector<OptText> split_field_line_checked(std::string_view line, bool* ambiguous) {
    Fields f;
    split_fields(line, f, ambiguous);
    std::vector<OptText> out;
    out.reserve(f.count);
    for (std::size_t i = 0; i < f.count; ++i)
        out.emplace_back(f.v[i]);
    return out;
}

HttpRecord process_tshark_line(std::string_view line, UrlTable& url_count,
                               const SessionListPtr& session_data,
                               std::optional<BodyForm> body_form, bool* ambiguous) {
    Fields f;
    split_fields(line, f, ambiguous);

    HttpRecord record;
    record.uri = f.text(f_uri);
    record.url = f.text(f_full_uri);
    record.method = f.text(f_method);
    record.ip = "Unknown";
    record.stream_id = f.text(f_stream_id);
    record.response_phrase = f.text(f_response_phrase);
    record.response_code = f.text(f_response_code);
    record.request_time = "Unknown";
    const OptText& full_uri = record.url;
    if (!f.empty(f_method)) {
        record.http_type = "Request";
        UrlEntry& entry = url_count[full_uri];
        entry.count += 1;
        if (!f.empty(f_x_forwarded_for)) {
            const std::string_view xff = f.v[f_x_forwarded_for];
            record.ip = corvane::Offline_IP_query(text::trim(xff.substr(0, xff.find(','))));
        } else if (!f.empty(f_ip_src)) {
            record.ip = corvane::Offline_IP_query(std::string(f.v[f_ip_src]));
        }
        if (session_data) {
            session_data->push_back(
                {record.stream_id.value_or(""), record.ip, full_uri.value_or("")});
            const std::string_view method = f.v[f_method];
            if (const auto joined = std::count(method.begin(), method.end(), ','); joined > 0)
                session_data->expect_answers(session_data->size() - 1,
                                             static_cast<std::size_t>(joined) + 1);
        }
        SourceEntry& source = entry.source_ips[record.ip];
        source.count += 1;
        source.methods.add(record.method);
        if (!f.empty(f_time)) {
            record.request_time = convert_frame_time(f.v[f_time]);
            source.request_time.add(record.request_time);
        }
        record.http_version = f.text(f_version);
        HeaderMap headers = header_block(f, f_request_line, "request");
        if (const auto ua = headers.find("User-Agent"); ua != headers.end())
            source.ua.add(ua->second);
        record.headers = std::move(headers);
        detail::file_findings(entry, source, record.uri);
    } else {
        record.http_type = "Response";
        if (session_data) {
            SessionList& sessions = *session_data;
            const SessionList& entries = sessions;
            const std::string_view stream = f.present(f_stream_id) ? f.v[f_stream_id] : "";
            std::size_t hit = SessionList::npos;
            const bool has_code = !f.empty(f_response_code);
            if (!f.empty(f_full_uri) || !has_code) {
                if (full_uri)
                    hit = sessions.first_match(stream, *full_uri);
                if (hit != SessionList::npos && has_code &&
                    !only_informational(f.v[f_response_code]))
                    sessions.answer(hit);
            } else {
                // No URL on the line: HTTP/1.x answers its requests in order.
                hit = sessions.oldest_pending(stream);
                if (hit != SessionList::npos) {
                    record.url = entries[hit].url;
                    if (!only_informational(f.v[f_response_code]))
                        sessions.answer(hit);
                }
            }
            if (hit != SessionList::npos)
                record.ip = entries[hit].client_ip;
        }
        url_count[record.url].source_ips[record.ip].status_codes.add(record.response_code);
        record.http_version = f.text(f_response_version);
        record.headers = header_block(f, f_response_line, "response");
    }
    if (!f.empty(f_file_data) && (body_form ? *body_form : dissector_body_form()) == BodyForm::text)
        record.file_data = body_text_to_hex(f.v[f_file_data]);
    else
        record.file_data = f.text(f_file_data);
    if (record.http_type == "Request")
        detail::file_body_findings(record);
    record.session_data = session_data;
    return record;
}

}  // namespace vorlane::tarvik
