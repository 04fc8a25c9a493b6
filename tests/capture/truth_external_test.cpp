// SPDX-License-Identifier: Apache-2.0
// Public captures beside the repository: every HTTP message tshark itself sees must become one
// record of `vorlane-cli capture`, nothing more. The per-message truth comes from the shared
// capture_truth tool (tshark's per-occurrence fields), imported where it lies.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "model/json.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::run_command;
using vorlane::testing::shared_data;

using Item = std::vector<std::string>;
using Multiset = std::map<Item, int>;

struct Messages {
    Multiset requests, responses, h2_requests;
};

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool is_capture(const std::string& name) {
    return name.ends_with(".pcap") || name.ends_with(".pcapng") || name.ends_with(".pcap.gz");
}

// Captures relative to the shared data folder; one empty entry when the folder is missing, so
// that the suite shows one skipped case instead of none.
std::vector<std::string> find_captures() {
    std::vector<std::string> out;
    const fs::path root = shared_data();
    if (!fs::is_directory(root))
        return {""};
    if (fs::is_directory(root / "captures"))
        for (const auto& e : fs::recursive_directory_iterator(root / "captures"))
            if (e.is_regular_file() && is_capture(e.path().filename().string()))
                out.push_back(fs::relative(e.path(), root).string());
    if (fs::is_directory(root / "truth-dev"))
        for (const auto& e : fs::directory_iterator(root / "truth-dev"))
            if (e.is_regular_file() && is_capture(e.path().filename().string()))
                out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out.empty() ? std::vector<std::string>{""} : out;
}

// The NSS key log beside a capture: same stem, then ".keys" or "sslkeys.log".
std::optional<fs::path> keylog_for(const fs::path& capture) {
    std::string stem = capture.filename().string();
    for (const char* ext : {".gz", ".pcapng", ".pcap"})
        if (stem.ends_with(ext))
            stem.resize(stem.size() - std::string_view(ext).size());
    for (const auto& e : fs::directory_iterator(capture.parent_path())) {
        const std::string n = e.path().filename().string();
        if (!n.starts_with(stem))
            continue;
        const std::string rest = n.substr(stem.size());
        if (rest == ".keys" || rest == "sslkeys.log" || rest == "-sslkeys.log" ||
            rest == "_sslkeys.log" || rest == ".sslkeys.log")
            return e.path();
    }
    return std::nullopt;
}

// -B: importing must not leave a bytecode cache beside the shared tool.
const char* const truth_snippet =
    "import json, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "from capture_truth import truth\n"
    "c = truth(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)\n"
    "print(json.dumps([[list(k) + [n] for k, n in part.items()] for part in c]))\n";

Multiset as_multiset(const vorlane::json::Value& list) {
    Multiset out;
    for (const auto& entry : list) {
        Item item;
        for (std::size_t i = 0; i + 1 < entry.size(); ++i)
            item.push_back(entry[i].get<std::string>());
        out[item] += entry.back().get<int>();
    }
    return out;
}

Messages tshark_truth(const fs::path& capture, const std::optional<fs::path>& keylog) {
    const fs::path tools = shared_data() / ".." / "tools";
    std::string command = "python3 -B -c " + quoted(truth_snippet) + " " + quoted(tools.string()) +
                          " " + quoted(capture.string());
    if (keylog)
        command += " " + quoted(keylog->string());
    std::string out;
    const int status = run_command(command, &out);
    if (status != 0)
        throw std::runtime_error("capture_truth failed on " + capture.string() + " (status " +
                                 std::to_string(status) + ")");
    const auto parts = vorlane::json::Value::parse(out);
    return {as_multiset(parts.at(0)), as_multiset(parts.at(1)), as_multiset(parts.at(2))};
}

std::string text(const vorlane::json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string forwarded_for(const vorlane::json::Value& record) {
    const auto headers = record.find("headers");
    if (headers == record.end() || !headers->is_object())
        return "";
    for (const auto& h : headers->items()) {
        std::string name = h.key();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "x-forwarded-for" && h.value().is_string())
            return trim(
                h.value().get<std::string>().substr(0, h.value().get<std::string>().find(',')));
    }
    return "";
}

struct Road {
    Messages messages;
    std::vector<std::string> empty;  // records that carry no message
    std::size_t records = 0, without_src_ip = 0;
};

Road read_records(const fs::path& path) {
    Road road;
    std::istringstream in(vorlane::testing::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        ++road.records;
        const auto r = vorlane::json::Value::parse(line);
        const std::string type = text(r, "http_type");
        const bool h2 = text(r, "http_version") == "HTTP/2";
        if ((type == "Response" && text(r, "response_code").empty()) ||
            (type == "Request" && text(r, "method").empty())) {
            road.empty.push_back("record " + std::to_string(road.records) + ": " +
                                 line.substr(0, 160));
            continue;
        }
        if (type == "Request" && h2) {
            road.messages.h2_requests[{text(r, "method"), text(r, "uri")}] += 1;
        } else if (type == "Request") {
            std::string client = forwarded_for(r);
            if (client.empty()) {
                if (!r.contains("src_ip"))
                    ++road.without_src_ip;
                client = text(r, "src_ip");
            }
            road.messages.requests[{client, text(r, "method"), text(r, "url")}] += 1;
        } else if (type == "Response" && !h2) {
            road.messages.responses[{text(r, "response_code"), text(r, "url")}] += 1;
        }
    }
    return road;
}

std::string show(const Item& item) {
    std::string out = "(";
    for (std::size_t i = 0; i < item.size(); ++i)
        out += (i ? ", \"" : "\"") + item[i] + "\"";
    return out + ")";
}

// Missing and extra items of `ours` against `truth`, at most `limit` of each.
std::string difference(const char* what, const Multiset& truth, const Multiset& ours,
                       std::size_t limit = 10) {
    std::vector<std::string> missing, extra;
    int missing_count = 0, extra_count = 0;
    bool missing_cut = false, extra_cut = false;
    auto collect = [&](const Multiset& a, const Multiset& b, std::vector<std::string>& lines,
                       int& count, bool& cut) {
        for (const auto& [item, n] : a) {
            const auto it = b.find(item);
            const int d = n - (it == b.end() ? 0 : it->second);
            if (d <= 0)
                continue;
            count += d;
            if (lines.size() < limit)
                lines.push_back((d > 1 ? std::to_string(d) + "x " : "") + show(item));
            else
                cut = true;
        }
    };
    collect(truth, ours, missing, missing_count, missing_cut);
    collect(ours, truth, extra, extra_count, extra_cut);
    if (missing.empty() && extra.empty())
        return "";
    std::string out = std::string("  ") + what + ": " + std::to_string(missing_count) +
                      " missing, " + std::to_string(extra_count) + " extra\n";
    for (const auto& l : missing)
        out += "    - " + l + "\n";
    if (missing_cut)
        out += "    - ...\n";
    for (const auto& l : extra)
        out += "    + " + l + "\n";
    if (extra_cut)
        out += "    + ...\n";
    return out;
}

int total(const Multiset& m) {
    int n = 0;
    for (const auto& [item, count] : m)
        n += count;
    return n;
}

class TruthExternal : public ::testing::TestWithParam<std::string> {};

TEST_P(TruthExternal, RecordsAreTheMessagesTsharkSees) {
    if (GetParam().empty())
        GTEST_SKIP() << "no public captures at " << shared_data();
    const fs::path capture = shared_data() / GetParam();
    const auto keylog = keylog_for(capture);
    const Messages truth = tshark_truth(capture, keylog);

    vorlane::testing::TempDir dir;
    const fs::path records = dir.path() / "records.jsonl";
    std::string command = vorlane::testing::cli() + " capture " + quoted(capture.string());
    if (keylog)
        command += " --keylog " + quoted(keylog->string());
    command += " --records " + quoted(records.string()) + " 2>&1 >/dev/null";
    std::string err;
    ASSERT_EQ(run_command(command, &err), 0) << GetParam() << ": " << err;
    const Road road = read_records(records);

    std::string report;
    if (road.without_src_ip > 0)
        report += "  " + std::to_string(road.without_src_ip) +
                  " request records have neither X-Forwarded-For nor \"src_ip\": this road "
                  "does not write the client address, so no client can be compared\n";
    report += difference("requests (client, method, url)", truth.requests, road.messages.requests);
    report += difference("responses (code, url)", truth.responses, road.messages.responses);
    report +=
        difference("HTTP/2 requests (method, uri)", truth.h2_requests, road.messages.h2_requests);
    if (!road.empty.empty()) {
        report += "  " + std::to_string(road.empty.size()) + " records without a message:\n";
        for (std::size_t i = 0; i < road.empty.size() && i < 10; ++i)
            report += "    " + road.empty[i] + "\n";
    }
    EXPECT_TRUE(report.empty()) << GetParam() << (keylog ? " (with key log)" : "") << ": tshark "
                                << total(truth.requests) << " requests, " << total(truth.responses)
                                << " responses, " << total(truth.h2_requests)
                                << " HTTP/2 requests; " << road.records << " records\n"
                                << report;
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
    if (info.param.empty())
        return "no_shared_data";
    std::string name;
    for (const char c : info.param)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Captures, TruthExternal, ::testing::ValuesIn(find_captures()), case_name);

}  // namespace

namespace {

// HTTP on a port the dissector gives to another protocol (1080 is SOCKS): the summary says a
// stream was not read as HTTP, and --http-port makes it readable.
TEST(TruthExternalPorts, HttpOnAnotherPortIsNamedAndReadableWithHttpPort) {
    const fs::path capture = shared_data() / "truth-dev/zeek_http_zeek-image-post-1080-8000-x.pcap";
    if (!fs::exists(capture))
        GTEST_SKIP() << "no " << capture;
    std::string out;
    ASSERT_EQ(run_command(std::string(VORLANE_CLI) + " capture " + quoted(capture.string()), &out),
              0);
    EXPECT_NE(out.find("0 requests"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP streams with data not read as HTTP: 1"), std::string::npos) << out;
    ASSERT_EQ(run_command(std::string(VORLANE_CLI) + " capture " + quoted(capture.string()) +
                              " --http-port 1080 --json",
                          &out),
              0);
    const auto summary = vorlane::json::Value::parse(out).at("summary");
    EXPECT_EQ(summary.at("requests"), 1);
    EXPECT_EQ(summary.at("responses"), 1);
    EXPECT_EQ(summary.at("undissected_streams"), 0);
}

}  // namespace
