// SPDX-License-Identifier: Apache-2.0
#pragma once
// Internal to tarvik: what the field and message roads share, so both count alike: how a
// request's scan result is filed, and the key of a stream and URL, which the message road's
// index shares with the session list's (model/sessions.h).

#include "capture/tarvik.h"

namespace vorlane::tarvik::detail {

// Scans `target` with the module's scanner: a non-empty result adds 1 to the URL's
// danger_count, and each match becomes a finding of the client, grouped by rule type.
inline void file_findings(UrlEntry& entry, SourceEntry& source, const OptText& target) {
    const sentrel::ScanResult found = state().scanner.scan_url(target);
    if (!found.empty())
        entry.danger_count += 1;
    for (const auto& [rule_type, matches] : found)
        for (const auto& m : matches)
            source.danger.push_back(
                {rule_type, m.rule_name, m.matched, m.position, m.context, m.severity});
}

using vorlane::stream_url_hash;

}  // namespace vorlane::tarvik::detail
