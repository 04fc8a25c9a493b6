// SPDX-License-Identifier: Apache-2.0
// Several log inputs folded as one log: each opened, its type guessed when asked, folded into
// the one table in order; the totals once at the end.

#include <algorithm>
#include <filesystem>
#include <optional>

#include "log_parsing/input_source.h"
#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/totals.h"

namespace vorlane::lumeno {

namespace {

constexpr int guess_lines = 10;

// The type guess_log_format names from the first lines of an opened input, which stay to be
// read.
std::string guess_from_head(detail::InputSource& source) {
    const std::string_view head = source.peek_lines(guess_lines);
    detail::LineReader reader(detail::LineReader::Text{head});
    std::vector<std::string_view> lines;
    std::string_view line;
    while (lines.size() < static_cast<std::size_t>(guess_lines) && reader.next(line))
        lines.push_back(line);
    return guess_log_format_of_lines(lines, state().CONFIG, source.name());
}

// Adds one input's report to the run's, its line numbers moved past the lines before it.
void add_input(LogRunReport& r, const LogRunReport& in) {
    const std::uint64_t base = r.lines_read;
    r.lines_read += in.lines_read;
    r.lines_parsed += in.lines_parsed;
    r.lines_skipped += in.lines_skipped;
    r.blank_lines += in.blank_lines;
    r.comment_lines += in.comment_lines;
    r.lines_refused += in.lines_refused;
    r.bytes_read += in.bytes_read;
    for (const auto& s : in.skipped_samples)
        if (r.skipped_samples.size() < LogRunReport::max_samples)
            r.skipped_samples.push_back({base + s.line_number, s.text, s.reason});
    for (const auto& s : in.refused_samples)
        if (r.refused_samples.size() < LogRunReport::max_samples)
            r.refused_samples.push_back({base + s.line_number, s.text, s.reason});
    r.dispatched = r.dispatched || in.dispatched;
    r.jobs = std::max(r.jobs, in.jobs);
    if (in.failed_line)
        r.failed_line = base + in.failed_line;
    if (!in.error.empty())
        r.error = in.error;
    if (r.inputs.size() == 1) {
        r.file_path = in.file_path;
        r.log_type = in.log_type;
        r.compression = in.compression;
        r.guessed = in.guessed;
    } else if (r.log_type != in.log_type) {
        r.log_type.clear();  // the inputs are of several types
    }
}

std::uint64_t stored_size(const std::string& path) {
    if (path == standard_input)
        return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

void process_log_inputs(const std::vector<LogInput>& inputs, UrlTable& url_count,
                        LogRunReport* report, const ProcessOptions& options) {
    LogRunReport local;
    LogRunReport& r = report ? *report : local;
    r = LogRunReport{};
    r.inputs.reserve(inputs.size());
    if (inputs.empty())
        throw Error("no log to read");

    // Progress over all inputs: those done, the current one as it goes, the rest as they are
    // stored now.
    std::vector<std::uint64_t> sizes;
    for (const LogInput& in : inputs)
        sizes.push_back(stored_size(in.path));
    std::uint64_t bytes_before = 0, lines_before = 0, current_size = 0;
    std::size_t current = 0;
    ProcessOptions each = options;
    if (options.progress)
        each.progress = [&](const LogProgress& p) {
            std::uint64_t rest = 0;
            for (std::size_t i = current + 1; i < sizes.size(); ++i)
                rest += sizes[i];
            current_size = p.file_size;
            options.progress(LogProgress{bytes_before + p.bytes_read,
                                         bytes_before + p.file_size + rest,
                                         lines_before + p.lines_read});
        };

    for (current = 0; current < inputs.size(); ++current) {
        if (options.cancel && options.cancel->load()) {
            r.cancelled = true;
            return;
        }
        const LogInput& in = inputs[current];
        r.inputs.emplace_back();
        LogRunReport& ir = r.inputs.back();
        ir.file_path = in.path;
        ir.log_type = in.log_type;
        current_size = sizes[current];
        const auto failed = [&](const std::string& message) {
            ir.error = message;
            add_input(r, ir);
        };
        std::optional<detail::InputSource> source;
        std::string type = in.log_type;
        try {
            source.emplace(in.path);
            if (type == auto_log_type) {
                ir.guessed = true;
                type = guess_from_head(*source);  // a read error names the file already
                ir.log_type = type;
                if (!line_parser_for(type))
                    throw Error(source->name() + ": the log format is not recognised (guessed '" +
                                type + "')");
            }
        } catch (const std::exception& e) {
            ir.compression = source ? detail::compression_name(source->compression()) : "";
            failed(e.what());
            throw;
        }
        bool cancelled;
        try {
            cancelled = detail::fold_log_input(*source, url_count, type, ir, each);
        } catch (...) {
            add_input(r, ir);
            throw;
        }
        add_input(r, ir);
        if (cancelled) {
            r.cancelled = true;
            return;
        }
        bytes_before += current_size;
        lines_before += ir.lines_read;
    }
    try {
        // On the run's workers: a large table's walk is the serial tail of a parallel run.
        url_count.global_stats = global_stats_of(url_count, std::max(1u, r.jobs));
    } catch (const std::exception& e) {
        url_count.global_stats.reset();
        r.error = input_name(inputs.back().path) + ": " + e.what();
        throw Error(r.error);
    }
    r.completed = true;
}

}  // namespace vorlane::lumeno
