// SPDX-License-Identifier: Apache-2.0
// The request table's queries: keyset pages equal OFFSET pages in every order and filter, a
// request shows its response's status, filter texts are values and never SQL, text searches
// find what a scan of the fields finds wherever the URI is.

#include <gmock/gmock.h>

#include "store/vorlane_store.h"
#include "store/writer_thread.h"
#include "tests/support/test_support.h"

namespace {

using namespace vorlane;
using vorlane::testing::TempDir;

// Requests and their responses on a few streams, with repeated keys so pages cut through runs
// of equal values, some responses without a request and texts of every case.
std::vector<HttpRecord> sample(int n) {
    static const char* methods[] = {"GET", "POST", "get", "PUT"};
    static const char* codes[] = {"200", "404", "503", "301", "abc"};
    std::vector<HttpRecord> out;
    for (int i = 0; i < n; ++i) {
        HttpRecord q;
        q.http_type = "Request";
        q.method = methods[i % 4];
        q.uri = (i % 7 == 0 ? "/Admin/" : "/p/") + std::to_string(i % 13);
        q.url = "http://h.test" + *q.uri;
        q.ip = "10.0.0." + std::to_string(i % 5);
        q.stream_id = std::to_string(i % 9);
        q.request_time = "2024-01-01T00:00:" + std::to_string(10 + i % 40);
        q.headers = HeaderMap{};
        out.push_back(q);
        if (i % 3 != 2) {
            HttpRecord a;
            a.http_type = "Response";
            a.url = q.url;
            a.ip = q.ip;
            a.stream_id = i % 11 == 0 ? std::string("99") : *q.stream_id;
            a.response_code = codes[i % 5];
            a.headers = HeaderMap{};
            out.push_back(a);
        }
    }
    return out;
}

class StoreRows : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "rows.vorlane";
        {
            store::Writer w(file_.string(), 50);
            w.set_run("capture", {}, {});
            for (const HttpRecord& r : sample(400))
                w.add(r);
            w.commit();
            w.set_table(UrlTable{});
            w.finish(json::Value::object());
        }
        reader_ = std::make_unique<store::Reader>(file_.string());
    }
    TempDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<store::Reader> reader_;
};

std::vector<std::int64_t> seqs(const std::vector<store::Row>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows)
        out.push_back(r.seq);
    return out;
}

TEST_F(StoreRows, KeysetPagesEqualOffsetPages) {
    using store::RowSort;
    const std::vector<store::RowFilter> filters = {
        {},
        {.text = "admin"},
        {.text = "ge"},
        {.method = "GET"},
        {.client = "10.0.0.3"},
        {.status_class = 4},
        {.status_class = -1},
        {.text = "/p/1", .method = "POST", .status_class = 2},
    };
    for (const auto& filter : filters) {
        for (const RowSort sort :
             {RowSort::arrival, RowSort::time, RowSort::type, RowSort::client, RowSort::method,
              RowSort::uri, RowSort::status, RowSort::stream}) {
            for (const bool descending : {false, true}) {
                const store::RowQuery q{filter, sort, descending};
                SCOPED_TRACE(filter.text + "/" + filter.method.value_or("") + "/" +
                             std::to_string(filter.status_class) + " sort " +
                             std::to_string(static_cast<int>(sort)) + (descending ? " desc" : ""));
                const auto all = reader_->rows_at(q, 0, 100000);
                ASSERT_EQ(static_cast<std::int64_t>(all.size()), reader_->row_count(filter));
                // Pages of 7 walked by key.
                std::vector<std::int64_t> walked;
                std::optional<store::RowKey> after;
                for (;;) {
                    const auto page = reader_->rows_after(q, after, 7);
                    if (page.empty())
                        break;
                    const auto offset = static_cast<std::int64_t>(walked.size());
                    EXPECT_EQ(seqs(page), seqs(reader_->rows_at(q, offset, 7)));
                    for (const auto& r : page)
                        walked.push_back(r.seq);
                    after = page.back().key;
                }
                EXPECT_EQ(walked, seqs(all));
                // Bookmarks: every 10th key, the same as the rows there.
                const auto keys = reader_->keys_after(q, std::nullopt, 1000000, 10);
                ASSERT_EQ(keys.size(), all.size() / 10);
                for (std::size_t k = 0; k < keys.size(); ++k)
                    EXPECT_EQ(keys[k], all[k * 10 + 9].key);
            }
        }
    }
}

TEST_F(StoreRows, ARequestShowsTheStatusOfItsResponse) {
    const auto rows = reader_->rows_at({}, 0, 3);
    ASSERT_EQ(rows.size(), 3u);
    // The first response is on stream 99, where no request waits: it answers nothing.
    EXPECT_EQ(rows[1].record.http_type, "Response");
    EXPECT_FALSE(rows[1].answered);
    EXPECT_FALSE(rows[1].shown_time);
    // Request 1 (stream 1) and its response "404".
    EXPECT_EQ(rows[2].record.http_type, "Request");
    const auto next = reader_->rows_at({}, 3, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(rows[2].answered);
    EXPECT_EQ(rows[2].shown_status, OptText("404"));
    EXPECT_EQ(next[0].shown_time, rows[2].record.request_time);
}

// What the table shows of a row, its answer included.
std::string shown(const store::Row& r) {
    return std::to_string(r.seq) + " " + r.record.http_type + " " + r.shown_time.value_or("-") +
           " " + r.shown_status.value_or("-") + (r.answered ? " answered" : "");
}

// A request answered while its row waits is written with its answer, one answered later (in
// the same batch or after it) is updated: the rows, their order by status and the exported
// records are the same whatever the batches, through the writer's thread too.
TEST(StoreAnswers, TheSameWhateverTheBatches) {
    const std::vector<HttpRecord> records = sample(300);
    struct Way {
        const char* name;
        std::size_t batch;
        enum { add, add_records, thread } how;
        unsigned encoders = 0;
    };
    const std::vector<Way> ways = {
        {"one a batch", 1, Way::add},
        {"three a batch", 3, Way::add},
        {"50 a batch", 50, Way::add},
        {"all in one batch", 100000, Way::add},
        {"all at once", 100000, Way::add_records},
        {"add_records of 7 a batch", 7, Way::add_records},
        {"thread, 11 a batch", 11, Way::thread, 0},
        {"thread, 11 a batch, encoders", 11, Way::thread, 3},
    };
    TempDir dir;
    std::vector<std::string> first_rows, first_by_status, first_export;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const auto file = dir.path() / (std::string(way.name) + ".vorlane");
        auto writer = std::make_unique<store::Writer>(file.string(), way.batch);
        writer->set_run("capture", {}, {});
        if (way.how == Way::add) {
            for (const HttpRecord& r : records)
                writer->add(r);
        } else if (way.how == Way::add_records) {
            writer->add_records(records);
        } else {
            store::WriterThread::Options options;
            options.batch = way.batch;
            options.queue_limit = 20;
            options.encoders = way.encoders;
            store::WriterThread thread(std::move(writer), std::move(options));
            for (std::size_t i = 0; i < records.size(); i += 13)
                ASSERT_TRUE(thread.push({records.begin() + static_cast<std::ptrdiff_t>(i),
                                         records.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(i + 13, records.size()))}));
            std::string error;
            writer = thread.finish(error);
            ASSERT_TRUE(writer) << error;
        }
        writer->commit();
        writer->set_table(UrlTable{});
        writer->finish(json::Value::object());
        writer.reset();
        const store::Reader reader(file.string());
        std::vector<std::string> rows, by_status, exported;
        for (const auto& r : reader.rows_at({}, 0, 100000))
            rows.push_back(shown(r));
        for (const auto& r : reader.rows_at({.sort = store::RowSort::status}, 0, 100000))
            by_status.push_back(shown(r));
        reader.for_each_record([&](const HttpRecord& r) {
            exported.push_back(r.http_type + " " + r.ip + " " + r.response_code.value_or("-"));
        });
        ASSERT_EQ(rows.size(), records.size());
        if (first_rows.empty()) {
            first_rows = rows;
            first_by_status = by_status;
            first_export = exported;
            continue;
        }
        EXPECT_EQ(rows, first_rows);
        EXPECT_EQ(by_status, first_by_status);
        EXPECT_EQ(exported, first_export);
    }
    // Request 1 answered many records later (across batches of 1 to 50), a response without a
    // request, a request answered right after it, one never answered.
    ASSERT_GE(first_rows.size(), 5u);
    EXPECT_THAT(
        std::vector<std::string>(first_rows.begin(), first_rows.begin() + 5),
        ::testing::ElementsAre("1 Request 2024-01-01T00:00:10 abc answered", "2 Response - 200",
                               "3 Request 2024-01-01T00:00:11 404 answered",
                               "4 Response 2024-01-01T00:00:11 404 answered",
                               "5 Request 2024-01-01T00:00:12 -"));
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool holds(const OptText& field, const std::string& needle) {
    return field && field->find(needle) != std::string::npos;
}

// The URI inside the URL, outside it, without a URL, without a URI, empty; the answers are
// those of a plain scan of the fields, so the index may only narrow, never lose, a match.
TEST(StoreText, SearchesFindWhatAScanOfTheFieldsFinds) {
    struct Fields {
        OptText uri, url, method;
        std::string ip;
    };
    const std::vector<Fields> fields = {
        {"/shop/cart", "http://h.test/shop/cart", "GET", "10.0.0.1"},
        {"/Other/Path", "http://h.test/rewritten", "POST", "10.0.0.2"},
        {"/only/uri?q=Word", std::nullopt, "GET", "10.0.0.3"},
        {std::nullopt, "http://h.test/only/url", std::nullopt, "10.0.0.4"},
        {"", "http://h.test/x", "PUT", "192.168.7.7"},
        {"/x", "", "DELETE", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"/über/Straße", "http://h.test/%C3%BCber", "GET", "10.0.0.8"},
        {"/abcd-bcde/aaaaa", "http://h.test/abcd-bcde/aaaaa", "GET", "10.0.0.9"},
        {"/bad\xff\xfe" + std::string(120, 'l'), std::nullopt, "GET", "10.0.0.10"},
    };
    const std::string longest = std::string(100, 'l');
    TempDir dir;
    const auto file = dir.path() / "text.vorlane";
    std::vector<HttpRecord> records;
    {
        store::Writer w(file.string(), 3);
        w.set_run("capture", {}, {});
        for (const Fields& f : fields) {
            HttpRecord r;
            r.http_type = f.method ? "Request" : "Response";
            r.uri = f.uri;
            r.url = f.url;
            r.method = f.method;
            r.ip = f.ip;
            r.headers = HeaderMap{};
            records.push_back(r);
            w.add(r);
        }
        w.commit();
        w.set_table(UrlTable{});
        w.finish(json::Value::object());
    }
    const store::Reader reader(file.string());
    for (const std::string& needle : std::vector<std::string>{
             "/other/path", "Other/Pa", "rewritten", "only/uri", "only/url", "q=word", "shop/cart",
             "10.0.0", "168.7", "delete", "pos", "/x", "cart10.0", "t10.", "über/str", "Straße",
             "h.test", "zzz",
             // every trigram there, but not side by side; a repeated trigram; bytes no UTF-8
             "abcde", "aaaa", "d\xff\xfel", "\xfel", "\x80ll",
             // more trigrams than the index is asked for
             longest, longest + "x", "x" + longest}) {
        SCOPED_TRACE(needle);
        const std::string folded = ascii_lower(needle);
        std::int64_t in_fields = 0, in_uri = 0;
        std::vector<std::int64_t> want;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const HttpRecord& r = records[i];
            auto low = [](const OptText& t) -> OptText {
                if (t)
                    return ascii_lower(*t);
                return std::nullopt;
            };
            if (holds(low(r.uri), folded) || holds(low(r.url), folded) ||
                holds(low(r.method), folded) ||
                ascii_lower(r.ip).find(folded) != std::string::npos) {
                ++in_fields;
                want.push_back(static_cast<std::int64_t>(i) + 1);
            }
            in_uri += holds(r.uri, needle);
        }
        EXPECT_EQ(reader.row_count({.text = needle}), in_fields);
        EXPECT_EQ(seqs(reader.rows_after({.filter = {.text = needle}}, std::nullopt, 100)), want);
        EXPECT_EQ(reader.count({.uri_contains = needle}), in_uri);
    }
}

TEST_F(StoreRows, FilterTextsAreMatchedLiterally) {
    // Outside text is bound, never spliced: SQL and FTS5 syntax match as plain text.
    for (const char* text : {"' OR 1=1 --", "\" OR \"", "admin OR p", "*", "a\" NEAR(\"b"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(reader_->row_count({.text = text}), 0);
        EXPECT_TRUE(reader_->rows_after({.filter = {.text = text}}, std::nullopt, 10).empty());
        EXPECT_EQ(reader_->row_count({.method = std::string(text)}), 0);
        EXPECT_EQ(reader_->row_count({.client = std::string(text)}), 0);
    }
    // Case is folded for ASCII only, as the table's own search.
    EXPECT_EQ(reader_->row_count({.text = "ADMIN"}), reader_->row_count({.text = "admin"}));
    EXPECT_GT(reader_->row_count({.text = "admin"}), 0);
}

}  // namespace
