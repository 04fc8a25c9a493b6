// SPDX-License-Identifier: Apache-2.0
// The store on its own: every record field and table order back as written, files that are no
// store or a damaged one, a newer schema, a run that stopped, filters, sort and substring search.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/json_stream.h"
#include "model/outcome.h"
#include "model/panels.h"
#include "store/vorlane_store.h"
#include "store/writer_thread.h"
#include "tests/support/test_support.h"

namespace {

using namespace vorlane;
using ::testing::HasSubstr;
using vorlane::testing::TempDir;

HttpRecord request(const std::string& method, const std::string& uri, const std::string& client,
                   OptText status = std::nullopt) {
    HttpRecord r;
    r.http_type = status ? "Response" : "Request";
    r.uri = uri;
    r.url = "http://example.test" + uri;
    r.method = method;
    r.ip = client;
    r.stream_id = "3";
    HeaderMap h;
    h.insert_or_assign("Host", "example.test");
    h.insert_or_assign("User-Agent", "curl/8");
    r.headers = h;
    r.response_code = std::move(status);
    return r;
}

std::vector<std::pair<std::string, std::string>> pairs(const Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* m = std::get_if<HeaderMap>(&h))
        for (const auto& [k, v] : *m)
            out.emplace_back(k, v);
    else
        out.emplace_back("<text>", std::get<std::string>(h));
    return out;
}

void expect_same(const HttpRecord& a, const HttpRecord& b) {
    EXPECT_EQ(a.http_type, b.http_type);
    EXPECT_EQ(a.uri, b.uri);
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.ip, b.ip);
    EXPECT_EQ(a.stream_id, b.stream_id);
    EXPECT_EQ(a.headers.index(), b.headers.index());
    EXPECT_EQ(pairs(a.headers), pairs(b.headers));
    EXPECT_EQ(a.file_data, b.file_data);
    EXPECT_EQ(a.http_version, b.http_version);
    EXPECT_EQ(a.response_phrase, b.response_phrase);
    EXPECT_EQ(a.response_code, b.response_code);
    EXPECT_EQ(a.request_time, b.request_time);
    EXPECT_EQ(a.session_data == nullptr, b.session_data == nullptr);
    EXPECT_EQ(a.src_ip, b.src_ip);
    EXPECT_EQ(a.server_ip, b.server_ip);
    EXPECT_EQ(a.server_port, b.server_port);
    EXPECT_EQ(a.http2_stream, b.http2_stream);
    EXPECT_EQ(a.body_findings, b.body_findings);
    EXPECT_EQ(a.body_scan_note, b.body_scan_note);
}

std::string table_json(const UrlTable& t) {
    std::ostringstream out;
    json::write_table(out, t, 2);
    return out.str();
}

void exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

void write_finished(const std::filesystem::path& file, const std::vector<HttpRecord>& records,
                    const UrlTable& table = {}) {
    store::Writer w(file.string());
    w.set_run("capture", {"a.pcapng"}, {});
    w.add_records(records);
    w.set_table(table);
    w.finish(json::Value{{"requests", records.size()}});
}

TEST(Store, RecordsComeBackWithEveryFieldByteAndOrder) {
    TempDir dir;
    auto sessions = std::make_shared<SessionList>();
    sessions->push_back({"3", "Unknown", "/a"});
    sessions->push_back({"4", "10.0.0.1", "/b"});

    std::vector<HttpRecord> written;
    HttpRecord a = request("GET", "/a?q=\xff\xfe", "10.0.0.1");
    HeaderMap h;
    h.insert_or_assign("Host", "x");
    h.insert_or_assign("host", std::string("with\0nul", 8));
    h.insert_or_assign("Host", "last value, first place");
    a.headers = h;
    a.file_data = std::string("bin\0\xff", 5);
    a.http_version = "HTTP/1.1";
    a.request_time = "2024-01-02 03:04";
    a.session_data = sessions;
    a.src_ip = "10.0.0.9";
    a.server_ip = "192.0.2.1";
    a.server_port = "8080";
    a.http2_stream = "1";
    a.body_findings.push_back({"sql_injection", "sqli_union_select", "union select", "4",
                               "a union select", "high", "as received", "body: q"});
    a.body_findings.push_back({"xss", "xss_script_tag", "<script", "0", std::string("<\0\xff", 3),
                               "high", "percent-decoded x2 \xe2\x86\x92 <script", "body"});
    a.body_scan_note = "scanned the first 1048576 of 2000000 bytes";
    written.push_back(a);
    HttpRecord b;  // a response whose headers are text and whose texts are absent or empty
    b.http_type = "Response";
    b.ip = "";
    b.headers = std::string();
    b.response_code = "";
    b.response_phrase = "OK";
    b.body_scan_note = "";  // a note without findings, and an empty one
    written.push_back(b);

    const auto file = dir.path() / "r.vorlane";
    {
        store::Writer w(file.string(), 1);
        w.set_run("capture", {"x.pcapng", "--store", "r.vorlane"}, {{"x.pcapng", 12, "ab"}});
        w.add(written[0]);
        w.add(written[1]);
        w.set_table({}, json::Value(), sessions.get());
        w.finish(json::Value{{"requests", 1}});
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    const store::Reader r(file.string());
    std::vector<HttpRecord> read;
    r.for_each_record([&](const HttpRecord& rec) { read.push_back(rec); });
    ASSERT_EQ(read.size(), 2u);
    expect_same(read[0], written[0]);
    expect_same(read[1], written[1]);
    ASSERT_TRUE(read[0].session_data);
    EXPECT_EQ(read[0].session_data->size(), 2u);
    EXPECT_EQ((*read[0].session_data)[1], sessions->at(1));
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"))
        << "reading a finished store leaves it one file";

    const store::Meta m = r.meta();
    EXPECT_EQ(m.schema, store::schema_version);
    EXPECT_TRUE(m.complete);
    EXPECT_EQ(m.command, "capture");
    EXPECT_EQ(m.options, (json::Value{"x.pcapng", "--store", "r.vorlane"}));
    ASSERT_EQ(m.sources.size(), 1u);
    EXPECT_EQ(m.sources[0].size, 12);
    EXPECT_EQ(m.sources[0].sha256, "ab");
    EXPECT_EQ(m.records, 2);
    EXPECT_EQ(m.summary, (json::Value{{"requests", 1}}));
}

TEST(Store, TableComesBackWithAbsentKeysAndEveryOrder) {
    UrlTable t;
    UrlEntry& z = t["/z"];
    z.count = 2;
    z.danger.add("no finding");
    z.danger.add("sql_injection");
    z.danger.add("no finding");
    SourceEntry& u = z.source_ips["Unknown"];
    u.count = 2;
    u.methods.add(std::string("POST"));
    u.methods.add(std::string("GET"));
    u.status_codes.add(std::nullopt);  // an absent key stays apart from every text
    u.status_codes.add(std::string());
    u.status_codes.add(std::string("\0", 1));
    u.ua.add(std::string("curl \xff"));
    u.sizes.add(std::string("512"), INT64_C(5000000000));  // past 32 bits
    u.request_time.add(std::string("2024-01-02 03:04"));
    u.danger.push_back({"xss", "script tag", "<script>", "query", "a<script>", "high",
                        "percent-decoded \xe2\x86\x92 <script>", ""});
    u.danger.push_back({"sql_injection", "union", "union", "1", "x", "high", "", "body: id"});
    z.source_ips["10.0.0.1"].frontend.add(std::string("fe"));
    z.source_ips["10.0.0.1"].backend.add(std::string("be"));
    t[std::nullopt].count = 1;  // a JSON log line without "url"
    t[std::string("\0", 1)].danger_count = 3;
    t["/a"].count = 7;
    t.global_stats = GlobalStats{10, std::nullopt, 2, 3, 1};

    TempDir dir;
    const auto file = dir.path() / "t.vorlane";
    const json::Value after{{"_unknown_lines", 4}};
    {
        store::Writer w(file.string());
        w.set_run("log", {"a.log"}, {});
        w.set_table(t, after);
        w.finish(json::Value::object());
    }
    const store::Reader r(file.string());
    const UrlTable back = r.table();
    EXPECT_EQ(table_json(back), table_json(t));
    std::vector<OptText> keys, back_keys;
    for (const auto& [k, e] : t.urls)
        keys.push_back(k);
    for (const auto& [k, e] : back.urls)
        back_keys.push_back(k);
    EXPECT_EQ(back_keys, keys);
    const SourceEntry& bs = back.find("/z")->source_ips.at("Unknown");
    const SourceEntry& s = t.find("/z")->source_ips.at("Unknown");  // the array moved since
    EXPECT_TRUE(bs.status_codes == s.status_codes);
    EXPECT_EQ(bs.sizes.get(std::string("512")), INT64_C(5000000000));
    EXPECT_EQ(bs.danger, s.danger);
    EXPECT_TRUE(back.find("/z")->danger == t.find("/z")->danger);
    ASSERT_TRUE(back.global_stats);
    EXPECT_FALSE(back.global_stats->danger_total);
    EXPECT_EQ(back.global_stats->total_unique_uris, 3);
    EXPECT_EQ(r.table_after(), after);
}

TEST(Store, AttacksAndPanelsComeBackAsTheRunLeftThem) {
    AttackLog log;
    Attack a;
    a.position = 7;
    a.client = "10.0.0.1 \xe5\xb1\x80\xe5\x9f\x9f\xe7\xbd\x91";
    a.target = "/login?user=admin%27";
    a.path = "/login";
    a.method = "POST";
    a.user_agent = "sqlmap/1.7";
    a.time = "2024-01-02 03:04";
    a.types = {"sql_injection", "xss"};
    a.rules = {"sqli_union_select", "xss_script_tag", "xss_script_sink"};
    a.url = "http://example.test/login";
    a.matches = 3;
    a.status = "200";
    a.size = 5123;
    a.response_ms = 12.625;
    a.telltale = "mysql error";
    a.outcome = Outcome::answered;
    a.possibly_successful = true;
    a.evidence = "\xe5\x93\x8d\xe5\xba\x94";
    log.attacks.push_back(a);
    Attack none;  // no answer: no size, no time, nothing else known
    none.outcome = Outcome::no_answer;
    log.attacks.push_back(none);
    Attack blocked = a;
    blocked.outcome = Outcome::blocked;
    blocked.block_marker = "ModSecurity";
    blocked.size = -1;
    blocked.response_ms = std::nullopt;
    log.attacks.push_back(blocked);
    log.settled = true;

    Panels p;
    p.time_zone = "+0800";
    p.requests = 9;
    p.bytes = INT64_C(6000000000);
    p.undated = 1;
    p.urls["/a"] = {5, 100};
    p.urls["/b"] = {4, 0};
    p.status_codes["-"] = {1, 0};
    p.crawlers["Googlebot"] = {2, 20};
    p.hours[23] = {3, 30};
    p.days["2024-01-02"] = {8, 90};
    p.visitors["2024-01-02"].insert(visitor_key("10.0.0.1", "curl/8"));
    p.visitors["2024-01-02"].insert(visitor_key("10.0.0.2", "curl/8"));
    p.timed = {3, 1500, 1200};
    p.time_buckets = {1, 0, 2, 0};
    p.url_times["/a"] = {3, 1500, 1200};
    p.protocols["HTTP/1.1"] = {9, 6000000000};
    p.tls_versions["TLS 1.3"] = {2, 0};

    TempDir dir;
    const auto file = dir.path() / "o.vorlane";
    {
        store::Writer w(file.string());
        w.set_run("log", {"a.log"}, {});
        w.set_table({});
        w.set_outcomes(log);
        w.set_panels(p);
        w.finish(json::Value::object());
    }
    const store::Reader r(file.string());
    const auto back = r.outcomes();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->settled);
    EXPECT_EQ(outcomes_json(*back), outcomes_json(log));
    EXPECT_EQ(attackers_json(attackers_of(back->attacks)),
              attackers_json(attackers_of(log.attacks)));
    ASSERT_EQ(back->attacks.size(), 3u);
    EXPECT_EQ(back->attacks[0].matches, 3u);
    EXPECT_EQ(back->attacks[0].url, a.url);
    EXPECT_EQ(back->attacks[0].response_ms, 12.625);
    EXPECT_FALSE(back->attacks[1].size);
    EXPECT_EQ(back->attacks[2].size, -1);
    const auto panels = r.panels();
    ASSERT_TRUE(panels);
    EXPECT_TRUE(*panels == p);
    EXPECT_EQ(panels_json(*panels, 0), panels_json(p, 0));
    const store::Meta m = r.meta();
    EXPECT_EQ(m.attacks, 3);
    EXPECT_TRUE(m.has_panels);

    // A capture's store keeps no panels; one written without outcomes says it has none.
    const auto bare = dir.path() / "bare.vorlane";
    write_finished(bare, {request("GET", "/", "a")});
    const store::Reader b(bare.string());
    EXPECT_FALSE(b.outcomes());
    EXPECT_FALSE(b.panels());
    EXPECT_FALSE(b.meta().attacks);
    EXPECT_FALSE(b.meta().has_panels);
    EXPECT_TRUE(b.body_findings().empty());
}

TEST(Store, NewerSchemaIsRefused) {
    TempDir dir;
    const auto file = dir.path() / "n.vorlane";
    write_finished(file, {request("GET", "/", "a")});
    exec(file, "PRAGMA user_version=" + std::to_string(store::schema_version + 1));
    EXPECT_THROW_MSG(store::Reader(file.string()), store::StoreError,
                     "made by a newer Vorlane (store schema 5; this program reads up to 4)");
    // Schema 1 lacked what the request table shows, schema 2 kept bodies as hex text and lacked the
    // records' body findings, the findings' trail, the attacks and the panels, schema 3 indexed
    // the URI twice for text searches: such a store is refused with a way out.
    for (const int older : {1, 2, 3}) {
        SCOPED_TRACE(older);
        exec(file, "PRAGMA user_version=" + std::to_string(older));
        EXPECT_THROW_MSG(store::Reader(file.string()), store::StoreError,
                         file.string() + ": made by an older Vorlane (store schema " +
                             std::to_string(older) +
                             "; this program reads 4): analyse the input again");
    }
}

// An absent method and an empty one are two values to the filters and the sort by method, one
// to the window's sort key and its list of methods.
TEST(Store, AbsentAndEmptyMethodsStayApart) {
    TempDir dir;
    const auto file = dir.path() / "m.vorlane";
    std::vector<HttpRecord> records;
    const std::vector<OptText> methods = {"GET", std::nullopt, "", "POST",       std::nullopt,
                                          "",    "GET",        "", std::nullopt, "A"};
    for (std::size_t i = 0; i < methods.size(); ++i) {
        HttpRecord r = request("X", "/" + std::to_string(i + 1), "c");
        r.method = methods[i];
        records.push_back(r);
    }
    write_finished(file, records);
    const store::Reader r(file.string());
    auto order = [&](const store::Page& p) {
        std::string out;
        for (const auto& rec : r.page(p))
            out += rec.uri.value_or("?");
        return out;
    };
    EXPECT_EQ(order({.sort = store::Sort::method}), "/2/5/9/3/6/8/10/1/7/4");
    EXPECT_EQ(order({.sort = store::Sort::method, .descending = true}), "/4/7/1/10/8/6/3/9/5/2");
    EXPECT_EQ(order({.sort = store::Sort::method, .offset = 2, .limit = 3}), "/9/3/6");
    EXPECT_EQ(order({.filter = {.method = ""}}), "/3/6/8");
    EXPECT_EQ(r.count({.method = ""}), 3);
    EXPECT_EQ(order({.filter = {.method = "GET"}}), "/1/7");
    EXPECT_EQ(r.count({.method = "GET"}), 2);
    EXPECT_EQ(r.row_count({.method = ""}), 3);
    EXPECT_EQ(r.row_count({.method = "GET"}), 2);
    EXPECT_EQ(r.row_count({.method = "get"}), 0);
    EXPECT_EQ(r.methods(10), (std::vector<std::string>{"GET", "POST", "A"}));
    std::vector<std::int64_t> by_key;
    for (const auto& row : r.rows_after({.sort = store::RowSort::method}, std::nullopt, 20))
        by_key.push_back(row.seq);
    EXPECT_EQ(by_key, (std::vector<std::int64_t>{2, 3, 5, 6, 8, 9, 10, 1, 7, 4}));
}

TEST(Store, FilesThatAreNoUsableStoreAreClearErrors) {
    TempDir dir;
    const auto good = dir.path() / "good.vorlane";
    std::vector<HttpRecord> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back(request("GET", "/page/" + std::to_string(i), "10.0.0.1"));
    write_finished(good, many);
    const std::string bytes = vorlane::testing::read_file(good);

    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"absent", [](const auto&) {}, "no such file"},
        {"empty", [](const auto& p) { vorlane::testing::write_file(p, ""); },
         "not a Vorlane store"},
        {"text", [](const auto& p) { vorlane::testing::write_file(p, "{\"not\": \"sqlite\"}\n"); },
         "not a Vorlane store (file is not a database)"},
        {"header only",
         [&](const auto& p) { vorlane::testing::write_file(p, bytes.substr(0, 100)); }, ""},
        {"half",
         [&](const auto& p) { vorlane::testing::write_file(p, bytes.substr(0, bytes.size() / 2)); },
         ""},
        {"other program",
         [](const auto& p) { exec(p, "CREATE TABLE x(a); INSERT INTO x VALUES(1)"); },
         "not a Vorlane store (an SQLite file of another program)"},
        {"missing table",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "DROP TABLE url_entries");
         },
         "damaged store (no table 'url_entries')"},
        {"damaged entry",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p,
                  "INSERT INTO url_entries(url, count, danger_count, entry) "
                  "VALUES('/x', 1, 0, x'02FFFFFFFFFF')");
         },
         "damaged store (damaged entry"},
        {"damaged headers",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "UPDATE bodies SET headers = x'4D7F' WHERE seq = 1");
         },
         "damaged store (damaged headers"},
        {"damaged body",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "UPDATE bodies SET file_data = x'81FFFF' WHERE seq = 1");
         },
         "damaged store (damaged body: no zstd frame"},
        {"damaged record extras",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "UPDATE records SET extras = x'02' WHERE seq = 7");
         },
         "damaged store (damaged record extras"},
        {"extras that run on",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "UPDATE records SET extras = x'000000' WHERE seq = 9");
         },
         "damaged store (damaged record extras: bytes follow the end"},
        {"damaged attack",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p,
                  "INSERT INTO outcomes(id, settled) VALUES(1, 1); "
                  "INSERT INTO attacks(attack) VALUES(x'0E0000000000000000000000000000000000"
                  "00001400')");
         },
         "damaged store (damaged attack"},
        {"attack of an unknown outcome",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p,
                  "INSERT INTO outcomes(id, settled) VALUES(1, 1); "
                  "INSERT INTO attacks(attack) VALUES(x'02" +
                      std::string(30, '0') + "0A0000')");
         },
         "damaged store (damaged attack: an unknown outcome"},
        {"damaged panels",
         [&](const auto& p) {
             vorlane::testing::write_file(p, bytes);
             exec(p, "INSERT INTO panels(id, panels) VALUES(1, x'06555443000000FFFFFFFF0F')");
         },
         "damaged store (damaged panels"},
        {"directory", [](const auto& p) { std::filesystem::create_directory(p); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / (c.name + ".vorlane");
        c.make(file);
        try {
            const store::Reader r(file.string());
            (void)r.meta();
            (void)r.table();
            r.for_each_record([](const HttpRecord&) {});
            (void)r.page({});
            (void)r.body_findings();
            (void)r.outcomes();
            (void)r.panels();
            ADD_FAILURE() << "read without an error";
        } catch (const store::StoreError& e) {
            const std::string what = e.what();
            EXPECT_THAT(what, HasSubstr(file.string())) << "the message names the file";
            EXPECT_THAT(what, HasSubstr(c.message));
        }
    }
}

TEST(Store, ARunThatStoppedLeavesAStoreThatOpensAndSaysIncomplete) {
    TempDir dir;
    const auto file = dir.path() / "killed.vorlane";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Batches of 10; the process ends in the middle of the third, never finishing.
        auto* w = new store::Writer(file.string(), 10);
        w->set_run("capture", {"big.pcapng"}, {});
        for (int i = 0; i < 25; ++i)
            w->add(request("GET", "/r/" + std::to_string(i), "10.0.0.1"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const store::Reader r(file.string());
    EXPECT_FALSE(r.complete());
    const store::Meta m = r.meta();
    EXPECT_FALSE(m.complete);
    EXPECT_FALSE(m.has_table);
    EXPECT_TRUE(m.summary.is_null());
    EXPECT_EQ(m.command, "capture");
    EXPECT_EQ(m.records, 20);
    EXPECT_EQ(r.count(), 20);
    const auto first = r.page({.limit = 1});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].uri, "/r/0");
    // The request table's order and its filter, as the window reads them during a run.
    store::RowQuery by_uri;
    by_uri.filter.text = "R/1";
    by_uri.sort = store::RowSort::uri;
    by_uri.descending = true;
    const auto rows = r.rows_after(by_uri, std::nullopt, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].record.uri, "/r/19");
    EXPECT_EQ(rows[2].record.uri, "/r/17");
    EXPECT_EQ(r.row_count(by_uri.filter), 11);
}

// The records through the writer's thread, whoever makes their blobs: every record back in the
// run's order with its body, headers and findings, over many small batches and a queue that
// keeps the run waiting.
TEST(Store, WriterThreadKeepsEveryRecordInOrderWhoeverEncodes) {
    std::vector<HttpRecord> written;
    for (int i = 0; i < 700; ++i) {
        HttpRecord r = request(i % 3 ? "GET" : "POST", "/r/" + std::to_string(i), "10.0.0.1",
                               i % 2 ? OptText("200") : std::nullopt);
        r.stream_id = std::to_string(i / 2);
        switch (i % 4) {
            case 0:
                r.file_data = std::string(64 + i, 'a');  // lowercase digits, compressed
                break;
            case 1:
                r.file_data = "0A" + std::to_string(i);  // odd or mixed: kept as text
                break;
            case 2:
                r.headers = std::string("not headers ") + std::to_string(i);
                break;
            default:
                r.body_findings.push_back({"xss", "xss_script_tag", "<script", "0", "<script>",
                                           "high", "as received", "body"});
                r.body_scan_note = "note " + std::to_string(i);
        }
        written.push_back(std::move(r));
    }
    for (const unsigned encoders : {0u, 1u, 3u}) {
        SCOPED_TRACE(encoders);
        TempDir dir;
        const auto file = dir.path() / "t.vorlane";
        auto writer = std::make_unique<store::Writer>(file.string(), 64);
        writer->set_run("capture", {"t.pcapng"}, {});
        store::WriterThread::Options options;
        options.batch = 64;
        options.queue_limit = 20;
        options.encoders = encoders;
        std::vector<std::int64_t> committed;
        options.committed = [&](std::int64_t n) { committed.push_back(n); };
        store::WriterThread thread(std::move(writer), std::move(options));
        for (std::size_t i = 0; i < written.size(); i += 7)
            ASSERT_TRUE(thread.push({written.begin() + static_cast<std::ptrdiff_t>(i),
                                     written.begin() + static_cast<std::ptrdiff_t>(i + 7)}));
        std::string error;
        auto done = thread.finish(error);
        ASSERT_TRUE(done) << error;
        done->finish(json::Value{{"requests", 350}});
        done.reset();
        EXPECT_EQ(committed.size(), written.size() / 64);
        const store::Reader r(file.string());
        std::vector<HttpRecord> read;
        r.for_each_record([&](const HttpRecord& rec) { read.push_back(rec); });
        ASSERT_EQ(read.size(), written.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE(i);
            expect_same(read[i], written[i]);
        }
    }
}

class StoreQuery : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "q.vorlane";
        write_finished(file_, {
                                  request("GET", "/index.html", "A", "200"),         // 1
                                  request("POST", "/login?user=admin", "B", "404"),  // 2
                                  request("GET", "/admin/panel", "A", "404"),        // 3
                                  request("GET", "/Admin/x", "B"),                   // 4
                                  request("PUT", "/über/straße", "C", "200"),        // 5
                                  request("GET", "/a\"b\"c", "A", "500"),            // 6
                                  request("DELETE", "/ad", "C", "200"),              // 7
                              });
        reader_ = std::make_unique<store::Reader>(file_.string());
    }
    std::vector<std::string> uris(const store::Page& p) const {
        std::vector<std::string> out;
        for (const auto& r : reader_->page(p))
            out.push_back(r.uri.value_or("<absent>"));
        return out;
    }

    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<store::Reader> reader_;
};

// GCC 12 takes the unset optional members of this table's designated initializers for
// uninitialised reads (a false positive at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(StoreQuery, FiltersAndSortGiveTheRightRows) {
    using store::Sort;
    struct Case {
        std::string name;
        store::Page page;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"all in arrival order",
         {},
         {"/index.html", "/login?user=admin", "/admin/panel", "/Admin/x", "/über/straße",
          "/a\"b\"c", "/ad"}},
        {"method",
         {.filter = {.method = "GET"}},
         {"/index.html", "/admin/panel", "/Admin/x", "/a\"b\"c"}},
        {"status", {.filter = {.status = "404"}}, {"/login?user=admin", "/admin/panel"}},
        {"client and method",
         {.filter = {.method = "GET", .client = "A"}},
         {"/index.html", "/admin/panel", "/a\"b\"c"}},
        {"no such client", {.filter = {.client = "A' OR '1'='1"}}, {}},
        {"sort by client, ties in arrival order",
         {.sort = Sort::client},
         {"/index.html", "/admin/panel", "/a\"b\"c", "/login?user=admin", "/Admin/x",
          "/über/straße", "/ad"}},
        {"sort by status descending, ties latest first, absent last",
         {.sort = Sort::status, .descending = true},
         {"/a\"b\"c", "/admin/panel", "/login?user=admin", "/ad", "/über/straße", "/index.html",
          "/Admin/x"}},
        {"sort by uri",
         {.sort = Sort::uri},
         {"/Admin/x", "/a\"b\"c", "/ad", "/admin/panel", "/index.html", "/login?user=admin",
          "/über/straße"}},
        {"second page", {.offset = 2, .limit = 2}, {"/admin/panel", "/Admin/x"}},
        {"substring, case counts",
         {.filter = {.uri_contains = "admin"}},
         {"/login?user=admin", "/admin/panel"}},
        {"substring of other case", {.filter = {.uri_contains = "Adm"}}, {"/Admin/x"}},
        {"two characters scan",
         {.filter = {.uri_contains = "ad"}},
         {"/login?user=admin", "/admin/panel", "/ad"}},
        {"non-ASCII", {.filter = {.uri_contains = "straß"}}, {"/über/straße"}},
        {"quotes are text", {.filter = {.uri_contains = "\"b\""}}, {"/a\"b\"c"}},
        {"query syntax is text", {.filter = {.uri_contains = "admin OR index"}}, {}},
        {"substring with other filters",
         {.filter = {.method = "GET", .uri_contains = "admin"},
          .sort = Sort::uri,
          .descending = true},
         {"/admin/panel"}},
        {"nothing", {.filter = {.uri_contains = "zzzz"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uris(c.page), c.want);
        if (c.page.offset == 0) {
            EXPECT_EQ(reader_->count(c.page.filter), static_cast<std::int64_t>(c.want.size()));
        }
    }
}
#pragma GCC diagnostic pop

TEST(Store, SortNamesAreAFixedList) {
    EXPECT_EQ(store::sort_from_name("status"), store::Sort::status);
    EXPECT_EQ(store::sort_from_name("request_time"), store::Sort::request_time);
    EXPECT_FALSE(store::sort_from_name("uri; DROP TABLE records"));
    EXPECT_FALSE(store::sort_from_name(""));
}

TEST(Store, SourcesAreDescribedWithSizeAndSha256) {
    TempDir dir;
    const auto file = dir.path() / "abc.txt";
    vorlane::testing::write_file(file, "abc");
    const store::Source s = store::describe_source(file.string());
    EXPECT_EQ(s.size, 3);
    EXPECT_EQ(s.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const store::Source in = store::describe_source("-");
    EXPECT_EQ(in.name, "-");
    EXPECT_FALSE(in.size);
    EXPECT_FALSE(in.sha256);
}

}  // namespace
