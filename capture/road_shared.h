// SPDX-License-Identifier: Apache-2.0
#pragma once
// Internal to tarvik: what the field and message roads share, so both count alike: how a
// request's scan result is filed, and the key of a stream and URL, which the message road's
// index shares with the session list's (model/sessions.h).

#include <algorithm>

#include "capture/tarvik.h"
#include "model/text.h"

namespace vorlane::tarvik::detail {

// Scans `target` with the module's scanner: a non-empty result adds 1 to the URL's
// danger_count, and each match becomes a finding of the client, grouped by rule type.
inline void file_findings(UrlEntry& entry, SourceEntry& source, const OptText& target) {
    const sentrel::ScanResult found = state().scanner.scan_url(target);
    if (!found.empty())
        entry.danger_count += 1;
    for (const auto& [rule_type, matches] : found)
        for (const auto& m : matches) {
            Finding f{rule_type, m.rule_name, m.matched, m.position, m.context, m.severity};
            f.decoding = m.decoding;
            source.danger.push_back(std::move(f));
        }
}

// Scans a request's body (the record's hexadecimal file_data) as its Content-Type says. The
// findings stay with the record: the URL table counts the request target's alone.
inline void file_body_findings(HttpRecord& r) {
    if (!r.file_data || r.file_data->empty())
        return;
    // Only the start that the scanner reads is decoded: uploads can be large.
    const std::string_view hex = *r.file_data;
    const std::size_t wanted = sentrel::max_body_scan_bytes + 1;
    std::size_t size = hex.size() / 2;
    std::optional<std::string> body = text::hex_decode(hex.substr(0, 2 * wanted));
    if (!body) {  // bytes some dissectors separate by colons
        size = (hex.size() + 1) / 3;
        body = text::hex_decode(text::replace_all(hex.substr(0, 3 * wanted), ":", ""));
    }
    if (!body || body->empty())
        return;
    std::string_view content_type;
    if (const HeaderMap* headers = header_map(r))
        for (const auto& [name, value] : *headers)
            if (text::ascii_iequals(name, "Content-Type"))
                content_type = value;
    sentrel::BodyScan scan =
        state().scanner.scan_body(content_type, *body, std::max(size, body->size()));
    for (sentrel::BodyFinding& f : scan.findings) {
        sentrel::ScanMatch& m = f.match;
        Finding out{std::move(f.rule_type), std::move(m.rule_name), std::move(m.matched),
                    std::move(m.position),  std::move(m.context),   std::move(m.severity)};
        out.decoding = std::move(m.decoding);
        out.part = std::move(f.part);
        r.body_findings.push_back(std::move(out));
    }
    if (!scan.note.empty())
        r.body_scan_note = std::move(scan.note);
}

using vorlane::stream_url_hash;

}  // namespace vorlane::tarvik::detail
