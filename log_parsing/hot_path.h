// SPDX-License-Identifier: Apache-2.0
#pragma once
// Allocation-free forms of the per-line helpers, for the line parsers. Internal to lumeno.

#include <string>

#include "model/stats.h"

namespace vorlane::lumeno::detail {

// format_time_str's answer, valid until the next call on the same thread.
const std::string& display_time(const OptText& timestr);

// cached_ip_query's answer into `out`, reusing its storage.
void client_label(const OptText& ip, std::string& out);
// The text-pool id of cached_ip_query's answer.
std::uint32_t client_label_id(const OptText& ip);

}  // namespace vorlane::lumeno::detail
