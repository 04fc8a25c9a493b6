// SPDX-License-Identifier: Apache-2.0
#pragma once
// Internal to tarvik: how a request's scan result is filed, shared by the field and message
// roads so both count findings alike.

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

}  // namespace vorlane::tarvik::detail
