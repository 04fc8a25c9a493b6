// SPDX-License-Identifier: Apache-2.0
// Public captures beside the repository: the field-line splitter against the dissector's own
// JSON export, and the extracted requests against another network analyser's HTTP logs.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "capture/run.h"
#include "capture/tarvik.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;

fs::path captures_dir() {
    return vorlane::testing::shared_data() / "captures";
}

#define NEED_CAPTURES()                                                 \
    do {                                                                \
        if (!fs::is_directory(captures_dir()))                          \
            GTEST_SKIP() << "no public captures at " << captures_dir(); \
    } while (0)

// The key-log that decrypts a capture, when it has one.
OptText keylog_for(const fs::path& capture) {
    std::string stem = capture.filename().string();
    for (const char* ext : {".gz", ".pcapng", ".pcap"})
        if (stem.ends_with(ext))
            stem.resize(stem.size() - std::string_view(ext).size());
    for (const char* ext : {".keys", "-sslkeys.log"}) {
        const fs::path k = capture.parent_path() / (stem + ext);
        if (fs::exists(k))
            return k.string();
    }
    return std::nullopt;
}

std::vector<fs::path> all_captures() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(captures_dir())) {
        const std::string n = e.path().filename().string();
        if (n.ends_with(".pcap") || n.ends_with(".pcapng") || n.ends_with(".pcap.gz"))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> output_lines(const std::vector<std::string>& argv) {
    auto p = Process::start(argv);
    std::vector<std::string> lines;
    std::string line;
    while (p->read_line(line))
        lines.push_back(line);
    EXPECT_EQ(p->wait(), 0) << p->stderr_tail();
    return lines;
}

// The dissector's field text of a value: it writes these control characters as escapes.
std::string field_text(const std::string& v) {
    std::string out;
    for (const char c : v) {
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

const char* const field_names[] = {
    "tcp.stream",
    "http.request.method",
    "http.request.uri",
    "http.request.version",
    "http.request.line",
    "http.response.version",
    "http.response.code",
    "http.response.phrase",
    "http.response.line",
    "http.file_data",
    "ip.src",
    "http.request.full_uri",
    "http.x_forwarded_for",
};

// JSON export of the same fields: every value separate, nothing to split. Each field line must
// split into exactly these values (joined with "," as the field export joins occurrences).
TEST(ExternalCaptures, SplitterAgreesWithTheDissectorsJsonExport) {
    NEED_CAPTURES();
    std::size_t checked = 0;
    for (const auto& capture : all_captures()) {
        const OptText keylog = keylog_for(capture);
        std::vector<std::string> ek{*state().tshark, "-r", capture.string(), "-T", "ek", "-Y",
                                    "http || http2"};
        for (const char* f : field_names) {
            ek.emplace_back("-e");
            ek.emplace_back(f);
        }
        if (keylog) {
            ek.emplace_back("-o");
            ek.push_back("tls.keylog_file:" + *keylog);
        }
        std::vector<json::Value> packets;
        for (const auto& l : output_lines(ek))
            if (l.starts_with("{\"timestamp\""))
                packets.push_back(json::Value::parse(l).at("layers"));

        auto p = based_on_tshark(capture.string(), keylog);
        ASSERT_NE(p, nullptr);
        std::vector<std::string> lines;
        std::string line;
        while (p->read_line(line))
            lines.push_back(line);
        p->wait();
        ASSERT_EQ(lines.size(), packets.size()) << capture;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto fields = split_field_line(lines[i]);
            ASSERT_EQ(fields.size(), 14u) << capture << " line " << i + 1;
            for (std::size_t k = 0; k < std::size(field_names); ++k) {
                std::string key = field_names[k];
                std::replace(key.begin(), key.end(), '.', '_');
                std::string expected;
                if (const auto it = packets[i].find(key); it != packets[i].end())
                    for (std::size_t n = 0; n < it->size(); ++n)
                        expected += (n ? "," : "") + field_text((*it)[n].get<std::string>());
                ASSERT_EQ(fields[k].value_or(""), expected)
                    << capture << " line " << i + 1 << " field " << field_names[k];
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 200u);
}

// ---- The other analyser's HTTP logs ----

std::string unescape_log(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x' && std::isxdigit(s[i + 2]) &&
            std::isxdigit(s[i + 3])) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Percent-escapes as bytes, without reading them as UTF-8: the logs keep raw bytes.
std::string percent_bytes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(s[i + 1]) && std::isxdigit(s[i + 2])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

using LogRow = std::map<std::string, std::string>;

std::vector<LogRow> read_log(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> fields;
    std::vector<LogRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("#fields\t")) {
            fields = split(line.substr(8), '\t');
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (fields.empty()) {
            fields = split(line, '\t');
            continue;
        }
        const auto values = split(line, '\t');
        LogRow row;
        for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i)
            row[fields[i]] = values[i];
        rows.push_back(row);
    }
    return rows;
}

struct Agreement {
    int rows = 0, found = 0, hosts = 0, hosts_agree = 0, statuses = 0, statuses_agree = 0;
    int unread_replies = 0;  // status "0" in the analyser's log
    std::vector<std::string> notes;
};

// Every request the analyser logged (rows with a method) must be one of ours, by method and
// request target; where it logged a host and a status, ours must agree.
TEST(ExternalCaptures, RequestsAgreeWithTheOtherAnalysersLogs) {
    NEED_CAPTURES();
    Agreement a;
    for (const auto& e : fs::directory_iterator(captures_dir() / "zeek")) {
        const std::string name = e.path().filename().string();
        if (name.find(".http.log") == std::string::npos)
            continue;
        const std::string stem = name.substr(0, name.find(".zeek-"));
        fs::path capture;
        for (const char* ext : {".pcap", ".pcapng", ".pcap.gz"})
            if (fs::exists(e.path().parent_path() / (stem + ext)))
                capture = e.path().parent_path() / (stem + ext);
        ASSERT_FALSE(capture.empty()) << name;

        UrlTable table;
        auto sessions = std::make_shared<SessionList>();
        std::vector<HttpRecord> records;
        RunOptions options;
        options.on_records = [&](std::vector<HttpRecord>& batch) {
            for (auto& r : batch)
                records.push_back(std::move(r));
        };
        const RunResult run =
            run_capture(capture.string(), keylog_for(capture), table, sessions, options);
        EXPECT_EQ(run.failed_lines + run.undecodable_lines, 0u) << capture;

        std::set<std::pair<std::size_t, std::size_t>> used;  // record, occurrence
        for (const auto& row : read_log(e.path())) {
            const std::string method = row.count("method") ? row.at("method") : "-";
            if (method == "-")
                continue;
            ++a.rows;
            std::string uri = row.count("uri") ? unescape_log(row.at("uri")) : "";
            if (uri == "(empty)")
                uri.clear();
            const HttpRecord* match = nullptr;
            for (std::size_t i = 0; i < records.size() && !match; ++i) {
                const HttpRecord& r = records[i];
                if (r.http_type != "Request")
                    continue;
                const auto methods = split(r.method.value_or(""), ',');
                // Joined occurrences of pipelined requests; a lone target may hold commas.
                const auto uris = methods.size() == 1 ? std::vector{r.uri.value_or("")}
                                                      : split(r.uri.value_or(""), ',');
                for (std::size_t n = 0; n < methods.size() && n < uris.size(); ++n) {
                    if (methods[n] == method && percent_bytes(uris[n]) == percent_bytes(uri) &&
                        used.insert({i, n}).second) {
                        match = &r;
                        break;
                    }
                }
            }
            if (!match) {
                a.notes.push_back(name + ": no request " + method + " " + uri);
                continue;
            }
            ++a.found;
            const HeaderMap* headers = header_map(*match);
            if (row.count("host") && row.at("host") != "-") {
                ++a.hosts;
                const auto h = headers->find("Host");
                if (h != headers->end() && h->second == unescape_log(row.at("host")))
                    ++a.hosts_agree;
                else
                    a.notes.push_back(name + ": host of " + uri);
            }
            // "0" is the analyser's mark for a reply it could not read.
            if (row.count("status_code") && row.at("status_code") == "0")
                ++a.unread_replies;
            if (row.count("status_code") && row.at("status_code") != "-" &&
                row.at("status_code") != "0") {
                ++a.statuses;
                bool seen = false;
                for (const auto& r : records)
                    if (r.http_type == "Response" && r.stream_id == match->stream_id &&
                        r.url == match->url)
                        for (const auto& code : split(r.response_code.value_or(""), ','))
                            seen = seen || code == row.at("status_code");
                if (seen)
                    ++a.statuses_agree;
                else
                    a.notes.push_back(name + ": status " + row.at("status_code") + " of " + uri);
            }
        }
    }
    for (const auto& n : a.notes)
        ADD_FAILURE() << n;
    EXPECT_EQ(a.found, a.rows);
    EXPECT_EQ(a.hosts_agree, a.hosts);
    EXPECT_EQ(a.statuses_agree, a.statuses);
    EXPECT_GE(a.rows, 70);
    std::cout << "requests found " << a.found << "/" << a.rows << ", hosts " << a.hosts_agree << "/"
              << a.hosts << ", status codes " << a.statuses_agree << "/" << a.statuses << " ("
              << a.unread_replies << " replies the analyser could not read)\n";
}

TEST(ExternalCaptures, KeylogsYieldTheDecryptedRequests) {
    NEED_CAPTURES();
    int decrypted = 0;
    for (const auto& capture : all_captures()) {
        const OptText keylog = keylog_for(capture);
        if (!keylog)
            continue;
        UrlTable plain_table, table;
        const RunResult plain = run_capture(capture.string(), std::nullopt, plain_table, nullptr);
        EXPECT_EQ(plain.requests, 0u) << capture;
        const RunResult r =
            run_capture(capture.string(), keylog, table, std::make_shared<SessionList>());
        EXPECT_GT(r.requests, 0u) << capture;
        EXPECT_EQ(r.failed_lines, 0u) << capture;
        for (const auto& [url, entry] : table.urls) {
            if (entry.count > 0) {
                EXPECT_THAT(url.value_or(""), ::testing::StartsWith("https://")) << capture;
            }
        }
        ++decrypted;
    }
    EXPECT_GE(decrypted, 2);
}

TEST(ExternalCaptures, EveryCaptureRunsWithoutFailedLines) {
    NEED_CAPTURES();
    for (const auto& capture : all_captures()) {
        UrlTable table;
        const RunResult r = run_capture(capture.string(), keylog_for(capture), table,
                                        std::make_shared<SessionList>());
        EXPECT_FALSE(r.dissector_failed()) << capture << ": " << r.dissector_error;
        EXPECT_GT(r.lines, 0u) << capture;
        EXPECT_EQ(r.failed_lines + r.undecodable_lines, 0u) << capture;
    }
}

}  // namespace
}  // namespace vorlane::tarvik
