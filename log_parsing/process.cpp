// Whole log files: dispatch by log type, per-line failures with their place, and the totals.

#include <optional>
#include <unordered_set>

#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::lumeno {

namespace {

bool access_parser(const std::string& line, UrlTable& t, const std::string& type) {
    return parse_access_line(line, t, type);
}
bool json_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_json_web_log(line, t);
}
bool haproxy_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_haproxy_access_web_log(line, t);
}
bool iis_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_iis_web_log(line, t);
}

// Rethrows the current exception with the place in front of its message, keeping its kind.
[[noreturn]] void rethrow_at(const std::string& where) {
    try {
        throw;
    } catch (const DecodeError& e) {
        throw DecodeError(where + e.what());
    } catch (const ParseError& e) {
        throw ParseError(where + e.what());
    } catch (const IoError& e) {
        throw IoError(where + e.what());
    } catch (const ConfigError& e) {
        throw ConfigError(where + e.what());
    } catch (const std::exception& e) {
        throw Error(where + e.what());
    }
}

}  // namespace

LineParser line_parser_for(const std::string& log_type) {
    if (log_type == "apache_access" || log_type == "nginx_access" ||
        log_type == "tomcat_access_log" || log_type == "f5_healthcheck")
        return access_parser;
    if (log_type == "json_log")
        return json_parser;
    if (log_type == "haproxy_access")
        return haproxy_parser;
    if (log_type == "iis_log")
        return iis_parser;
    return nullptr;
}

GlobalStats compute_global_stats(const UrlTable& url_count) {
    if (url_count.global_stats)
        throw Error("the table already holds \"_global_stats\" from an earlier run");
    GlobalStats g;
    std::unordered_set<std::string> labels;
    std::unordered_set<OptText> status_codes;
    std::int64_t dangerous = 0;
    for (const auto& [path, entry] : url_count.urls) {
        for (const auto& [label, source] : entry.source_ips) {
            labels.insert(label);
            for (const auto& [code, n] : source.status_codes)
                status_codes.insert(code);
        }
        // A path is dangerous when it was scanned and never scanned clean (JSON, HAProxy, IIS
        // lines); access lines file their findings per source and leave this counter empty.
        if (!entry.danger.empty() && !entry.danger.contains(sentrel::no_threat_text))
            ++dangerous;
        g.request_total += entry.count;
    }
    g.danger_total = dangerous;
    g.total_unique_ips = static_cast<std::int64_t>(labels.size());
    g.total_unique_uris = static_cast<std::int64_t>(url_count.urls.size());
    g.total_unique_status_code = static_cast<std::int64_t>(status_codes.size());
    return g;
}

void process_log_file(const std::string& file_path, UrlTable& url_count,
                      const std::string& log_type, LogRunReport* report) {
    LogRunReport local;
    LogRunReport& r = report ? *report : local;
    r = LogRunReport{};
    r.file_path = file_path;
    r.log_type = log_type;
    const LineParser parser = line_parser_for(log_type);
    r.dispatched = parser != nullptr;
    auto fail = [&](std::uint64_t line) {
        r.failed_line = line;
        try {
            rethrow_at(file_path + (line ? ":" + std::to_string(line) : std::string()) + ": ");
        } catch (const std::exception& e) {
            r.error = e.what();
            throw;
        }
    };

    try {
        if (parser)
            state();  // the module state must exist before the first line counts
    } catch (...) {
        fail(0);
    }

    // The run is one pass over [first line, end of file) into one table. A parallel run would
    // cut the file into line-aligned ranges, fold each into its own table and merge the tables
    // in range order before the totals, so that first-seen orders stay those of the file.
    std::optional<detail::LineReader> opened;
    try {
        opened.emplace(file_path);
    } catch (const std::exception& e) {
        r.error = e.what();  // names the file already
        throw;
    }
    {
        detail::LineReader& reader = *opened;
        std::string_view raw;
        std::string line;
        while (true) {
            try {
                if (!reader.next(raw))
                    break;
            } catch (...) {
                fail(r.lines_read + 1);
            }
            const std::uint64_t n = ++r.lines_read;
            if (!text::is_valid_utf8(raw)) {
                r.failed_line = n;
                r.error = file_path + ":" + std::to_string(n) + ": not valid UTF-8";
                throw DecodeError(r.error);
            }
            detail::normalise_line_into(raw, line);
            if (line.empty())
                ++r.blank_lines;
            if (!parser)
                continue;
            bool parsed;
            try {
                parsed = parser(line, url_count, log_type);
            } catch (...) {
                fail(n);
            }
            if (parsed) {
                ++r.lines_parsed;
            } else if (line.empty()) {
                // counted as blank above
            } else if (line.front() == '#') {
                ++r.comment_lines;
            } else {
                ++r.lines_skipped;
                if (r.skipped_samples.size() < LogRunReport::max_samples)
                    r.skipped_samples.push_back({n, line});
            }
        }
        reader.close();
    }

    try {
        url_count.global_stats = compute_global_stats(url_count);
    } catch (...) {
        // Totals from an earlier run no longer describe the table: drop them, so that only a
        // completed run leaves "_global_stats" behind.
        url_count.global_stats.reset();
        fail(0);
    }
    r.completed = true;
}

}  // namespace vorlane::lumeno
