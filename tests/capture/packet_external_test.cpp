// SPDX-License-Identifier: Apache-2.0
// The packet road on the public captures beside the repository.

#include <filesystem>
#include <map>

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "model/text.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::shared_data;

fs::path captures() {
    return shared_data() / "captures";
}

OptText keylog_for(const fs::path& capture) {
    std::string stem = capture.filename().string();
    for (const char* ext : {".gz", ".pcapng", ".pcap"})
        if (stem.ends_with(ext))
            stem.resize(stem.size() - std::string_view(ext).size());
    const fs::path keys = capture.parent_path() / (stem + ".keys");
    if (fs::exists(keys))
        return keys.string();
    return std::nullopt;
}

std::string quoted(const std::string& s) {
    return "'" + text::replace_all(s, "'", "'\\''") + "'";
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const auto next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? next : next - at));
        if (next == std::string::npos)
            return out;
        at = next + 1;
    }
}

// The dissector's own fields, every occurrence of a frame kept apart (an aggregator that no
// field holds): one row per frame, one list of occurrences per field.
std::vector<std::vector<std::vector<std::string>>> field_rows(
    const fs::path& capture, const OptText& keylog, const std::string& filter,
    const std::vector<std::string>& fields) {
    std::string cmd = "tshark -r " + quoted(capture.string()) + " -Y " + quoted(filter) +
                      " -T fields -E occurrence=a -E aggregator=\"$(printf '\\001')\"";
    for (const auto& f : fields)
        cmd += " -e " + f;
    if (keylog)
        cmd += " -o " + quoted("tls.keylog_file:" + *keylog);
    std::string out;
    EXPECT_EQ(vorlane::testing::run_command(cmd + " 2>/dev/null", &out), 0) << cmd;
    std::vector<std::vector<std::vector<std::string>>> rows;
    for (const auto& line : split(out, '\n')) {
        if (text::trim(line).empty())
            continue;
        auto& row = rows.emplace_back();
        for (const auto& column : split(line, '\t'))
            row.push_back(column.empty() ? std::vector<std::string>{} : split(column, '\x01'));
        row.resize(fields.size());
    }
    return rows;
}

using Tally = std::map<std::vector<std::string>, std::int64_t>;

// What the dissector itself counts, message by message: requests per (client, method, full
// URI), the client being the first X-Forwarded-For address, else the source of the innermost
// IP layer; responses per (status code, URL of the request they answer) where the dissector
// links one. Messages of the HTTP dissector only: SSDP over UDP is a protocol of its own.
struct Truth {
    Tally requests, responses;
};

Truth dissector_truth(const fs::path& capture, const OptText& keylog) {
    Truth t;
    for (auto& row : field_rows(capture, keylog, "http.request && http",
                                {"frame.protocols", "ip.src", "ipv6.src", "http.request.method",
                                 "http.request.full_uri", "http.x_forwarded_for"})) {
        const auto stack = split(row[0].empty() ? "" : row[0][0], ':');
        std::string source;
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (*it == "ip" || *it == "ipv6") {
                const auto& sources = *it == "ip" ? row[1] : row[2];
                source = sources.empty() ? "" : sources.back();
                break;
            }
        const auto& methods = row[3];
        auto xff = row[5];
        if (xff.size() != methods.size())  // none, or only some messages of the frame carry one
            xff = methods.size() == 1 ? std::vector<std::string>{xff.empty() ? "" : xff[0]}
                                      : std::vector<std::string>(methods.size());
        for (std::size_t i = 0; i < methods.size() && i < row[4].size(); ++i) {
            const std::string first = text::trim(split(xff[i], ',')[0]);
            ++t.requests[{text::trim(xff[i]).empty() ? source : first, methods[i], row[4][i]}];
        }
    }
    for (auto& row : field_rows(capture, keylog, "http.response && http",
                                {"http.response.code", "http.response_for.uri"})) {
        row[1].resize(row[0].size());
        for (std::size_t i = 0; i < row[0].size(); ++i)
            if (!row[1][i].empty())
                ++t.responses[{row[0][i], row[1][i]}];
    }
    return t;
}

std::vector<fs::path> all_captures(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".pcap") || name.ends_with(".pcapng") || name.ends_with(".pcap.gz"))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every HTTP message of every capture in the folder, as the road records and counts it,
// against the dissector's own per-message counts.
void expect_every_message(const fs::path& folder) {
    for (const auto& capture : all_captures(folder)) {
        SCOPED_TRACE(capture.string());
        PacketReaderOptions options;
        options.keylog = keylog_for(capture);
        UrlTable table;
        auto sessions = std::make_shared<SessionList>();
        PacketReader reader(capture.string(), options);
        Packet p;
        Tally requests, responses;
        while (reader.next(p)) {
            for (const PacketLayer* http : http_messages(p)) {
                const HttpRecord r = tarvik(p, http, table, sessions);
                if (r.http_type == "Request") {
                    EXPECT_TRUE(r.request_time.has_value());
                    EXPECT_FALSE(r.uri->find('?') != std::string::npos);
                    ++requests[{r.ip, *r.method, *r.url}];
                } else {
                    ++responses[{*r.response_code, *r.url}];
                }
                ASSERT_TRUE(text::hex_decode(*r.file_data).has_value()) << "packet " << p.number;
            }
        }
        std::int64_t counted = 0, statuses = 0;
        for (const auto& [url, entry] : table.urls) {
            counted += entry.count;
            for (const auto& [label, source] : entry.source_ips)
                for (const auto& [code, n] : source.status_codes)
                    statuses += n;
        }
        const Truth want = dissector_truth(capture, options.keylog);
        EXPECT_EQ(requests, want.requests);
        EXPECT_EQ(responses, want.responses);
        std::int64_t want_requests = 0, want_responses = 0;
        for (const auto& [key, n] : want.requests)
            want_requests += n;
        for (const auto& [key, n] : want.responses)
            want_responses += n;
        EXPECT_EQ(counted, want_requests);
        EXPECT_EQ(statuses, want_responses);
        EXPECT_EQ(static_cast<std::int64_t>(sessions->size()), want_requests);
    }
}

TEST(PacketRoadExternal, CountsEveryRequestAndResponseOfEachCapture) {
    if (!fs::exists(captures()))
        GTEST_SKIP() << "no shared captures at " << captures();
    expect_every_message(captures());
}

// Captures with known per-message counts: VLAN, NFLOG, Teredo, 100-continue, smuggling.
TEST(PacketRoadExternal, CountsEveryMessageOfTheTruthCaptures) {
    const fs::path folder = shared_data() / "truth-dev";
    if (!fs::exists(folder))
        GTEST_SKIP() << "no truth captures at " << folder;
    expect_every_message(folder);
}

TEST(PacketRoadExternal, ForwardedForAndDecodedBodies) {
    if (!fs::exists(captures()))
        GTEST_SKIP() << "no shared captures at " << captures();
    auto first_of = [](const fs::path& capture, const std::string& type) {
        PacketReader reader(capture.string());
        UrlTable table;
        Packet p;
        while (reader.next(p)) {
            HttpRecord r = tarvik(p, table);
            if (r.http_type == type)
                return r;
        }
        ADD_FAILURE() << "no " << type << " in " << capture;
        return HttpRecord{};
    };
    EXPECT_EQ(first_of(captures() / "suricata-verify" / "xff-chain.pcap", "Request").ip,
              "10.2.2.2");
    // A gzip body is given decompressed, as the dissector decodes it. This response has no
    // request in the capture, so it is no record of its own: read the packet itself.
    PacketReader reader((captures() / "scapy" / "http_compressed.pcap").string());
    Packet p;
    std::optional<std::string> gz_body;
    while (reader.next(p))
        if (const auto* http = p.layer("http"); http && http->has_field("http.response.code"))
            gz_body = text::hex_decode(text::replace_all(http->text("http.file_data"), ":", ""));
    ASSERT_TRUE(gz_body);
    EXPECT_THAT(*gz_body, ::testing::StartsWith("<!DOCTYPE html"));
    // A binary body keeps every byte, NULs included.
    const auto jpeg = first_of(captures() / "scapy" / "http_chunk.pcap.gz", "Response");
    const auto bytes = text::hex_decode(*jpeg.file_data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 33653u);
    EXPECT_EQ(bytes->substr(0, 2), "\xff\xd8");
}

}  // namespace
}  // namespace vorlane::tarvik
