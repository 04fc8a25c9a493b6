// The packet road on the public captures beside the repository.

#include <filesystem>
#include <sstream>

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

// Requests and responses as the field export sees them, taking the first message of a frame.
std::pair<std::int64_t, std::int64_t> field_export_counts(const fs::path& capture,
                                                          const OptText& keylog) {
    std::string cmd = "tshark -r " + quoted(capture.string()) +
                      " -Y 'http || http2' -T fields -E occurrence=f -E separator=/t"
                      " -e http.request.method -e http.request.full_uri -e http.response.line"
                      " -e http.response_for.uri";
    if (keylog)
        cmd += " -o " + quoted("ssl.keylog_file:" + *keylog);
    std::string out;
    EXPECT_EQ(vorlane::testing::run_command(cmd + " 2>/dev/null", &out), 0) << cmd;
    std::int64_t requests = 0, responses = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        while (true) {
            const auto tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        f.resize(4);
        if (!f[0].empty() && !f[1].empty())
            ++requests;
        else if (!f[2].empty() && (!f[1].empty() || !f[3].empty()))
            ++responses;
    }
    return {requests, responses};
}

std::vector<fs::path> all_captures() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(captures())) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".pcap") || name.ends_with(".pcapng") || name.ends_with(".pcap.gz"))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PacketRoadExternal, CountsEveryRequestAndResponseOfEachCapture) {
    if (!fs::exists(captures()))
        GTEST_SKIP() << "no shared captures at " << captures();
    for (const auto& capture : all_captures()) {
        SCOPED_TRACE(capture.string());
        PacketReaderOptions options;
        options.keylog = keylog_for(capture);
        UrlTable table;
        auto sessions = std::make_shared<SessionList>();
        PacketReader reader(capture.string(), options);
        Packet p;
        std::int64_t records = 0;
        while (reader.next(p)) {
            const HttpRecord r = tarvik(p, table, sessions);
            ++records;
            if (r.http_type == "Request") {
                EXPECT_TRUE(r.request_time.has_value());
                EXPECT_FALSE(r.uri->find('?') != std::string::npos);
            }
            ASSERT_TRUE(text::hex_decode(*r.file_data).has_value()) << "packet " << p.number;
        }
        std::int64_t requests = 0, statuses = 0;
        for (const auto& [url, entry] : table.urls) {
            requests += entry.count;
            for (const auto& [label, source] : entry.source_ips)
                for (const auto& [code, n] : source.status_codes)
                    statuses += n;
        }
        const auto [want_requests, want_responses] = field_export_counts(capture, options.keylog);
        EXPECT_EQ(requests, want_requests);
        EXPECT_EQ(statuses, want_responses);
        EXPECT_EQ(static_cast<std::int64_t>(sessions->size()), want_requests);
    }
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
