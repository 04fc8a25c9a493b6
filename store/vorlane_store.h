// SPDX-License-Identifier: Apache-2.0
#pragma once
// One analysis kept in one SQLite file (NAME.vorlane): the records, the URL statistics table,
// the session list, the attacks and what answered them, a log's insight panels, the run's
// summary, its sources and options. Written as the run goes, a
// transaction per batch and the summary last, so a run that dies leaves a file that opens and
// says it is incomplete. The layout is in docs/store.md.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/error.h"
#include "model/json.h"
#include "model/outcome.h"
#include "model/panels.h"
#include "model/record.h"
#include "model/stats.h"

struct sqlite3;

namespace vorlane::store {

namespace codec {
class BodyEncoder;
}

// The layout this program writes and the newest it reads.
inline constexpr int schema_version = 4;
// PRAGMA application_id of every store ("VRLN").
inline constexpr std::int32_t application_id = 0x56524C4E;

// A file that is no store, a damaged store, or one from a newer program.
class [[gnu::visibility("default")]] StoreError : public Error {
public:
    using Error::Error;
};

// An input of the run: its name as given, and for a regular file its size and SHA-256 (hex).
struct Source {
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
};

// Describes `path`; "-" (standard input) or anything that is not a readable regular file gets
// only its name.
[[gnu::visibility("default")]] Source describe_source(const std::string& path);

// What a store says about its run.
struct Meta {  // NOLINT(bugprone-exception-escape): json::Value members, as every JSON holder
    int schema = 0;
    std::string command;  // "capture", "packets", "log"
    json::Value options;  // the command's arguments, an array of texts
    std::string created;  // UTC, ISO 8601
    std::vector<Source> sources;
    std::int64_t records = 0;             // rows of records
    std::int64_t urls = 0;                // URL entries of the table
    bool has_table = false;               // the table was written
    std::optional<std::int64_t> attacks;  // the attacks kept; nullopt when none were written
    bool has_panels = false;              // a log's insight panels were written
    bool complete = false;                // the summary row was written
    json::Value summary;                  // the run's summary, null while incomplete
};

// The blobs of a record's row (headers, body, body findings), made apart from the writer so
// that several threads can make them while one writes.
struct EncodedRecord {
    std::string headers;
    std::optional<std::string> body;  // nullopt: the record has no body
    std::string extras;               // empty: the record has no body findings or scan note
    std::string text;                 // what the trigram index holds; empty: nothing to index
};

// Makes EncodedRecords; one per thread (it keeps a compressor and its buffers).
class [[gnu::visibility("default")]] RecordEncoder {
public:
    RecordEncoder();
    RecordEncoder(const RecordEncoder&) = delete;
    RecordEncoder& operator=(const RecordEncoder&) = delete;
    ~RecordEncoder();

    void encode(const HttpRecord& record, EncodedRecord& out);

private:
    std::unique_ptr<codec::BodyEncoder> body_;
};

// The blobs of a URL table and the text of what follows it, made apart from the writer: for a
// large table they take a while, which can pass while the writer's last records go in.
struct EncodedTable {
    std::vector<std::string> entries;  // one per URL entry, in the table's order
    std::string after;
};

[[gnu::visibility("default")]] EncodedTable encode_table(const UrlTable& table,
                                                         const json::Value& after = json::Value());

class [[gnu::visibility("default")]] Writer {
public:
    // Records per transaction when they come one by one through add().
    static constexpr std::size_t default_batch = 10000;

    // Creates `path` afresh (an older file of that name and its -wal/-shm are replaced).
    explicit Writer(const std::string& path, std::size_t batch = default_batch);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // The run: command, its arguments, its inputs. One transaction.
    void set_run(const std::string& command, const std::vector<std::string>& arguments,
                 const std::vector<Source>& sources);
    // One record; committed with the batch it completes (or at the next commit). A request's row
    // waits a few records for its answer, so a request answered soon after (as most are) is
    // written once with it; the writer keeps its own copy of what it has not written yet.
    void add(const HttpRecord& record);
    // The same with its blobs made already (RecordEncoder): only the record's other keys are
    // read, so its headers, body and body findings may be gone.
    void add(const HttpRecord& record, const EncodedRecord& encoded);
    // The same, taking the record and its blobs instead of copying them.
    void add(HttpRecord && record, EncodedRecord && encoded);
    // Many records in one transaction (and whatever add() had pending).
    void add_records(const std::vector<HttpRecord>& records);
    // Commits what add() has pending.
    void commit();
    // The table (replacing one written before) and what follows it in the statistics file
    // (an object whose members come after the URL entries, or null), and the session list the
    // records share. One transaction.
    void set_table(const UrlTable& table, const json::Value& after = json::Value(),
                   const SessionList* sessions = nullptr);
    // The same with the table's blobs made already (encode_table of this table).
    void set_table(const UrlTable& table, const EncodedTable& encoded,
                   const SessionList* sessions = nullptr);
    // The attacks and what answered them, replacing those written before. One transaction.
    void set_outcomes(const AttackLog& attacks);
    // A log's insight panels, replacing those written before. One transaction.
    void set_panels(const Panels& panels);
    // The summary row, last: the store is complete.
    void finish(const json::Value& summary);

    const std::string& path() const {
        return path_;
    }
    std::int64_t records() const {
        return next_seq_ - 1;
    }

private:
    void begin();
    void end();
    struct Row;
    Row& next_row();
    void pair(Row & row);
    void write_rows(std::size_t n);
    void write_ready();

    std::string path_;
    std::size_t batch_;
    sqlite3* db_ = nullptr;
    struct Statements;
    std::unique_ptr<Statements> st_;
    bool in_transaction_ = false;
    std::size_t pending_ = 0;  // records added in this transaction
    std::int64_t next_seq_ = 1;
    int writeback_fd_ = -1;  // the file, to start writing back what the checkpoints wrote
};

// Which records a page or a count holds. Every value is bound, never spliced into SQL.
struct Filter {
    std::optional<std::string> method{};        // exactly
    std::optional<std::string> status{};        // "response_code" exactly
    std::optional<std::string> client{};        // "ip" exactly
    std::optional<std::string> uri_contains{};  // a substring of "uri" (case counts)
};

// Sort columns: an allow-list, so no outside text names a column.
enum class Sort { arrival, method, status, client, uri, request_time };

// Parses a sort column's name ("arrival", "method", "status", "client", "uri",
// "request_time"); nullopt for any other text.
[[gnu::visibility("default")]] std::optional<Sort> sort_from_name(const std::string& name);

struct Page {
    Filter filter{};
    Sort sort = Sort::arrival;
    bool descending = false;
    std::int64_t offset = 0;
    std::int64_t limit = 100;
};

// The request table of the window, as the store answers it: each row shows what the table
// shows (a request the status of the response that answered it, a response the time of its
// request), filtered and sorted in SQL and paged by key.
struct RowFilter {
    std::string text{};  // in the URI, the URL, the client or the method; ASCII case ignored
    std::optional<std::string> method{};  // exactly
    std::optional<std::string> client{};  // "ip" exactly
    int status_class = 0;                 // 2 for 2xx ... 5 for 5xx; -1 no status; 0 any
};

// The table's columns: texts compare bytewise, status and stream as numbers (-1 for none).
enum class RowSort { arrival, time, type, client, method, uri, status, stream };

struct RowQuery {
    RowFilter filter{};
    RowSort sort = RowSort::arrival;
    bool descending = false;  // the whole order reversed, ties included
};

// Where a row stands in its order: the value it sorts by and its arrival number.
struct RowKey {
    std::variant<std::monostate, std::int64_t, std::string> value{};
    std::int64_t seq = 0;
    bool operator==(const RowKey&) const = default;
};

struct Row {
    std::int64_t seq = 0;
    HttpRecord record;
    OptText shown_time;     // a response: the time of its request
    OptText shown_status;   // a request: the status of its response
    bool answered = false;  // a request with a response, a response with a request
    RowKey key;
};

// The leading integer of a text (a status code, a stream number); -1 when there is none.
[[gnu::visibility("default")]] std::int64_t leading_number(const OptText& text);

class [[gnu::visibility("default")]] Reader {
public:
    // Opens `path` read-only and checks that it is a store this program reads: StoreError
    // (naming the file and what is wrong) for a missing or unreadable file, one that is not
    // SQLite, not a store, damaged, missing tables, or of a newer schema.
    explicit Reader(const std::string& path);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    Meta meta() const;
    bool complete() const;
    std::int64_t count(const Filter& filter = {}) const;
    // Records in the page's order; the arrival number breaks ties, in the page's direction.
    std::vector<HttpRecord> page(const Page& page) const;
    std::int64_t row_count(const RowFilter& filter) const;
    // Up to `limit` rows of the query's order after `after` (from the first row without it).
    // Each page is an index walk from its key, however deep: no row before it is read.
    std::vector<Row> rows_after(const RowQuery& query, const std::optional<RowKey>& after,
                                std::int64_t limit) const;
    // The keys of the next `count` rows after `after`, only every `step`-th one (the step-th,
    // 2*step-th, ...): bookmarks into a long order, from the index alone.
    std::vector<RowKey> keys_after(const RowQuery& query, const std::optional<RowKey>& after,
                                   std::int64_t count, std::int64_t step) const;
    // The same order through OFFSET, which reads every row it skips.
    std::vector<Row> rows_at(const RowQuery& query, std::int64_t offset, std::int64_t limit) const;
    // The distinct non-empty methods or clients ("ip") in the order of their first record, at
    // most `limit` of them.
    std::vector<std::string> methods(std::int64_t limit) const;
    std::vector<std::string> clients(std::int64_t limit) const;

    // Every record in arrival order.
    void for_each_record(const std::function<void(const HttpRecord&)>& each) const;
    // The table as it was set, insertion orders included; empty when none was written.
    UrlTable table() const;
    // What follows the URL entries in the statistics file (null for nothing).
    json::Value table_after() const;
    // The session list the records share (the same list for every record that had one).
    SessionListPtr sessions() const;
    // The records that carry body findings or a body scan note, in arrival order, with only
    // those, `url` and `ip` filled: what the findings list shows of the bodies.
    std::vector<HttpRecord> body_findings() const;
    // The attacks as the run settled them, in input order; nullopt when none were written.
    std::optional<AttackLog> outcomes() const;
    // A log's insight panels; nullopt when the run counted none.
    std::optional<Panels> panels() const;

    const std::string& path() const {
        return path_;
    }

private:
    HttpRecord record_at(void* statement) const;
    std::vector<Row> walk(const RowQuery& query, const std::optional<RowKey>& after,
                          std::int64_t limit, bool keys_only, std::int64_t step) const;
    std::vector<std::string> first_seen(const char* column, std::int64_t limit) const;
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    SessionListPtr sessions_;
};

}  // namespace vorlane::store
