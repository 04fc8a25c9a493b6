// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include "store/codec.h"
#include "store/vorlane_store.h"

namespace vorlane::store {
namespace {

constexpr const char* schema_sql = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE sources(seq INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER, sha256 TEXT);
CREATE TABLE records(
    seq INTEGER PRIMARY KEY,
    http_type TEXT NOT NULL, uri TEXT, url TEXT, method TEXT, ip TEXT NOT NULL,
    stream_id TEXT, response_code TEXT, request_time TEXT,
    shown_time TEXT, shown_status TEXT, status_number INTEGER NOT NULL,
    stream_number INTEGER NOT NULL, partner INTEGER,
    http_version TEXT, response_phrase TEXT, has_sessions INTEGER NOT NULL,
    src_ip TEXT, server_ip TEXT, server_port TEXT, http2_stream TEXT,
    extras BLOB);
CREATE TABLE bodies(seq INTEGER PRIMARY KEY, headers BLOB NOT NULL, file_data BLOB);
CREATE INDEX records_status ON records(response_code);
CREATE INDEX records_client ON records(ip);
CREATE INDEX records_uri ON records(uri);
CREATE INDEX records_extras ON records(seq) WHERE extras IS NOT NULL;
CREATE INDEX records_view_time ON records(coalesce(shown_time, ''));
CREATE INDEX records_view_type ON records(http_type);
CREATE INDEX records_view_method ON records(coalesce(method, ''));
CREATE INDEX records_view_uri ON records(
    CASE WHEN uri IS NOT NULL AND uri <> '' THEN uri ELSE coalesce(url, '') END);
CREATE INDEX records_view_status ON records(status_number);
CREATE INDEX records_view_stream ON records(stream_number);
CREATE VIRTUAL TABLE records_text USING fts5(
    text, content='', tokenize='trigram', detail='none', columnsize=0);
CREATE TABLE sessions(seq INTEGER PRIMARY KEY, stream_id TEXT NOT NULL,
                      client_ip TEXT NOT NULL, url TEXT NOT NULL);
CREATE TABLE url_entries(seq INTEGER PRIMARY KEY, url TEXT, count INTEGER NOT NULL,
                         danger_count INTEGER NOT NULL, entry BLOB NOT NULL);
CREATE TABLE url_table(id INTEGER PRIMARY KEY CHECK (id = 1), has_global_stats INTEGER NOT NULL,
                       request_total INTEGER, danger_total INTEGER, total_unique_ips INTEGER,
                       total_unique_uris INTEGER, total_unique_status_code INTEGER,
                       after TEXT NOT NULL);
CREATE TABLE summary(id INTEGER PRIMARY KEY CHECK (id = 1), finished TEXT NOT NULL,
                     summary TEXT NOT NULL);
CREATE TABLE outcomes(id INTEGER PRIMARY KEY CHECK (id = 1), settled INTEGER NOT NULL);
CREATE TABLE attacks(seq INTEGER PRIMARY KEY, attack BLOB NOT NULL);
CREATE TABLE panels(id INTEGER PRIMARY KEY CHECK (id = 1), panels BLOB NOT NULL);
)sql";

// Every table a reader needs; a store missing one is damaged. The headers and the body are in
// a table of their own: the rows of `records` stay small, so an index is built, a filter
// without one scans, and an answered request's row is updated without moving a body.
constexpr std::array<const char*, 12> required_tables = {
    "meta",        "sources",   "records", "bodies",   "records_text", "sessions",
    "url_entries", "url_table", "summary", "outcomes", "attacks",      "panels"};

// The request table's sort keys, each the text or number its column sorts by, with an index
// per key (records_view_*). They are kept up to date as the records go in: the writer's thread
// has the time while the dissector runs, and an index built at the end would add to the run.
constexpr const char* time_key = "coalesce(r.shown_time, '')";
constexpr const char* method_key = "coalesce(r.method, '')";
constexpr const char* uri_key =
    "CASE WHEN r.uri IS NOT NULL AND r.uri <> '' THEN r.uri ELSE coalesce(r.url, '') END";

std::string now_utc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// One prepared statement; every value is bound.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, const char* sql, const std::string& file) : db_(db), file_(&file) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw StoreError(file + ": " + sqlite3_errmsg(db));
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : db_(o.db_), file_(o.file_), st_(std::exchange(o.st_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept {
        std::swap(db_, o.db_);
        std::swap(file_, o.file_);
        std::swap(st_, o.st_);
        return *this;
    }
    ~Stmt() { sqlite3_finalize(st_); }

    Stmt& bind(int i, std::string_view t) {
        check(sqlite3_bind_text64(st_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Stmt& bind(int i, const OptText& t) {
        if (t)
            return bind(i, std::string_view(*t));
        check(sqlite3_bind_null(st_, i));
        return *this;
    }
    Stmt& bind_blob(int i, std::string_view b) {
        check(sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_TRANSIENT));
        return *this;
    }
    // The bytes must stay until the statement is stepped (run() right after binding).
    Stmt& bind_blob_static(int i, std::string_view b) {
        check(sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_STATIC));
        return *this;
    }
    Stmt& bind_text_static(int i, std::string_view t) {
        check(sqlite3_bind_text64(st_, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8));
        return *this;
    }
    Stmt& bind(int i, std::int64_t n) {
        check(sqlite3_bind_int64(st_, i, n));
        return *this;
    }
    Stmt& bind(int i, const std::optional<std::int64_t>& n) {
        if (n)
            return bind(i, *n);
        check(sqlite3_bind_null(st_, i));
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw StoreError(*file_ + ": " + sqlite3_errmsg(db_));
        return false;
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    std::string text(int c) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
        const int n = sqlite3_column_bytes(st_, c);
        return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }
    // Valid until the next step or reset.
    std::string_view view(int c) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
        const int n = sqlite3_column_bytes(st_, c);
        return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
    }
    OptText opt_text(int c) const {
        if (null(c))
            return std::nullopt;
        return text(c);
    }
    sqlite3_stmt* get() const { return st_; }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK)
            throw StoreError(*file_ + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    const std::string* file_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql, const std::string& file) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string what = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StoreError(file + ": " + what);
    }
}

std::string hex(const unsigned char* p, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

constexpr const char* insert_record_sql =
    "INSERT INTO records(seq, http_type, uri, url, method, ip, stream_id, "
    "http_version, response_phrase, response_code, request_time, has_sessions, src_ip, "
    "server_ip, server_port, http2_stream, shown_time, shown_status, status_number, "
    "stream_number, partner, extras) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22)";
constexpr const char* insert_body_sql =
    "INSERT INTO bodies(seq, headers, file_data) VALUES(?1, ?2, ?3)";

// The headers and the body by the record's key: one lookup in `bodies` per row read.
constexpr const char* record_columns =
    "r.http_type, r.uri, r.url, r.method, r.ip, r.stream_id, "
    "(SELECT b.headers FROM bodies AS b WHERE b.seq = r.seq), "
    "(SELECT b.file_data FROM bodies AS b WHERE b.seq = r.seq), "
    "r.http_version, r.response_phrase, r.response_code, r.request_time, r.has_sessions, "
    "r.src_ip, r.server_ip, r.server_port, r.http2_stream, r.extras";

}  // namespace

std::int64_t leading_number(const OptText& text) {
    long long v = -1;
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), v);
    return v;
}

Source describe_source(const std::string& path) {
    Source s{path, std::nullopt, std::nullopt};
    std::error_code ec;
    if (path == "-" || !std::filesystem::is_regular_file(path, ec))
        return s;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return s;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return s;
    }
    std::vector<char> buf(1 << 16);
    std::int64_t size = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(got));
            size += got;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const bool ok = in.eof() && EVP_DigestFinal_ex(ctx, md, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) {
        s.size = size;
        s.sha256 = hex(md, n);
    }
    return s;
}

std::optional<Sort> sort_from_name(const std::string& name) {
    static const std::pair<const char*, Sort> names[] = {
        {"arrival", Sort::arrival}, {"method", Sort::method}, {"status", Sort::status},
        {"client", Sort::client},   {"uri", Sort::uri},       {"request_time", Sort::request_time}};
    for (const auto& [n, s] : names)
        if (name == n)
            return s;
    return std::nullopt;
}

// ---- Writer ----

namespace {

void search_text(const HttpRecord& r, std::string& out) {
    // The index only narrows a search that instr() then confirms, so one column serves every
    // field, and a URI the URL already holds (as a capture's does) is not indexed twice.
    out.clear();
    auto put = [&](std::string_view t) {
        if (t.empty())
            return;
        if (!out.empty())
            out += '\n';
        out += t;
    };
    if (r.url)
        put(*r.url);
    if (r.uri && (!r.url || r.url->find(*r.uri) == std::string::npos))
        put(*r.uri);
    put(r.ip);
    if (r.method)
        put(*r.method);
}

}  // namespace

RecordEncoder::RecordEncoder() : body_(std::make_unique<codec::BodyEncoder>()) {}

RecordEncoder::~RecordEncoder() = default;

void RecordEncoder::encode(const HttpRecord& r, EncodedRecord& out) {
    out.headers = codec::encode(r.headers);
    if (r.file_data)
        out.body.emplace(body_->encode(*r.file_data));
    else
        out.body.reset();
    out.extras = codec::encode_extras(r);
    search_text(r, out.text);
}

// How many records a request's row waits for its answer before it is written without it (and
// updated when the answer comes). On the benchmark capture every answer came within 54 records.
// The rows behind it wait too: a short wait keeps the writer's work flowing with the records.
constexpr std::size_t answer_window = 256;

// A row not written yet: the record's keys (no headers, body or body findings), its blobs, and
// what the request table shows, its answer included once it came.
struct Writer::Row {
    HttpRecord record;
    EncodedRecord encoded;
    OptText shown_time, shown_status;
    std::int64_t status_number = -1;
    std::optional<std::int64_t> partner;
};

struct Writer::Statements {
    Stmt record, body, text, answer;
    RecordEncoder encoder;
    // The rows not written yet, the last `used` records, in a ring by arrival number: a request
    // waits there for its answer until `answer_window` records have come after it.
    std::vector<Row> rows;
    std::size_t used = 0;
    // Requests not answered yet, oldest first, by TCP stream: their arrival number and time.
    std::unordered_map<std::string, std::deque<std::pair<std::int64_t, OptText>>> open;
};

Writer::Writer(const std::string& path, std::size_t batch)
    : path_(path), batch_(batch ? batch : 1) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(path + suffix, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw StoreError(path + suffix + ": cannot replace: " + ec.message());
    }
    // One thread at a time uses a writer: SQLite's own locks on every call are not needed.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string what = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError(path + ": cannot create the store: " + what);
    }
    try {
        // A larger page cache keeps the indexes' upper pages in memory through a long run.
        // No fsync while the run goes: a process that is killed loses nothing the system has,
        // and each commit still leaves a whole write-ahead log. Checkpoints of 4 MB keep the
        // log in the processor's caches and leave little to fold at the end.
        exec(db_,
             "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; "
             "PRAGMA wal_autocheckpoint=1000;",
             path_);
        exec(db_,
             ("PRAGMA application_id=" + std::to_string(application_id) +
              "; PRAGMA user_version=" + std::to_string(schema_version) + ";")
                 .c_str(),
             path_);
        exec(db_, "BEGIN", path_);
        exec(db_, schema_sql, path_);
        Stmt m(db_, "INSERT INTO meta(key, value) VALUES(?1, ?2)", path_);
        m.bind(1, std::string_view("created")).bind(2, std::string_view(now_utc())).run();
        exec(db_, "COMMIT", path_);
        writeback_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // -1: no early writeback
        st_ = std::make_unique<Statements>();
        st_->record = Stmt(db_, insert_record_sql, path_);
        st_->body = Stmt(db_, insert_body_sql, path_);
        st_->text = Stmt(db_, "INSERT INTO records_text(rowid, text) VALUES(?1, ?2)", path_);
        st_->answer = Stmt(db_,
                           "UPDATE records SET shown_status = ?2, status_number = ?3, partner = ?4 "
                           "WHERE seq = ?1",
                           path_);
    } catch (...) {
        st_.reset();
        sqlite3_close(db_);
        throw;
    }
}

Writer::~Writer() {
    if (in_transaction_) {
        try {
            end();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report
        }
    }
    st_.reset();
    sqlite3_close(db_);
    if (writeback_fd_ >= 0)
        ::close(writeback_fd_);
}

void Writer::begin() {
    if (!in_transaction_) {
        exec(db_, "BEGIN", path_);
        in_transaction_ = true;
    }
}

void Writer::end() {
    if (in_transaction_) {
        write_rows(st_->used);
        in_transaction_ = false;
        pending_ = 0;
        exec(db_, "COMMIT", path_);
        // The system would keep the pages the checkpoints wrote until the final sync, which then
        // waits for all of them; written back as the run goes, that sync finds little left.
        if (writeback_fd_ >= 0)
            ::sync_file_range(writeback_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void Writer::commit() {
    end();
}

void Writer::set_run(const std::string& command, const std::vector<std::string>& arguments,
                     const std::vector<Source>& sources) {
    begin();
    Stmt m(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", path_);
    m.bind(1, std::string_view("command")).bind(2, std::string_view(command)).run();
    json::Value args = json::Value::array();
    for (const auto& a : arguments)
        args.push_back(a);
    m.bind(1, std::string_view("options")).bind(2, std::string_view(json::dump(args))).run();
    exec(db_, "DELETE FROM sources", path_);
    Stmt s(db_, "INSERT INTO sources(name, size, sha256) VALUES(?1, ?2, ?3)", path_);
    for (const Source& src : sources)
        s.bind(1, std::string_view(src.name)).bind(2, src.size).bind(3, src.sha256).run();
    end();
}

namespace {

// The keys a row holds, into `to` (its buffers reused): all but the headers, the body and the
// body findings, which the blobs hold.
void copy_keys(const HttpRecord& from, HttpRecord& to) {
    to.http_type = from.http_type;
    to.uri = from.uri;
    to.url = from.url;
    to.method = from.method;
    to.ip = from.ip;
    to.stream_id = from.stream_id;
    to.http_version = from.http_version;
    to.response_phrase = from.response_phrase;
    to.response_code = from.response_code;
    to.request_time = from.request_time;
    to.session_data = from.session_data;
    to.src_ip = from.src_ip;
    to.server_ip = from.server_ip;
    to.server_port = from.server_port;
    to.http2_stream = from.http2_stream;
}

}  // namespace

Writer::Row& Writer::next_row() {
    begin();
    if (st_->rows.empty())
        st_->rows.resize(answer_window + 1);
    return st_->rows[static_cast<std::size_t>(next_seq_) % st_->rows.size()];
}

// What the request table shows: a response answers the oldest unanswered request of its stream;
// the request then shows the response's status and the response the request's time. A request
// still waiting takes its answer before it is written; one written already is updated.
void Writer::pair(Row& row) {
    const HttpRecord& r = row.record;
    const std::int64_t seq = next_seq_;
    row.shown_status = r.response_code;
    row.status_number = leading_number(r.response_code);
    row.partner.reset();
    const std::string stream = r.stream_id.value_or(std::string());
    if (r.http_type == "Request") {
        row.shown_time = r.request_time;
        st_->open[stream].emplace_back(seq, r.request_time);
    } else {
        row.shown_time.reset();
        auto it = st_->open.find(stream);
        if (it != st_->open.end() && !it->second.empty()) {
            auto [req, time] = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty())
                st_->open.erase(it);
            row.partner = req;
            row.shown_time = std::move(time);
            if (req >= seq - static_cast<std::int64_t>(st_->used)) {
                Row& request = st_->rows[static_cast<std::size_t>(req) % st_->rows.size()];
                request.shown_status = r.response_code;
                request.status_number = row.status_number;
                request.partner = seq;
            } else {
                st_->answer.bind(1, req)
                    .bind(2, r.response_code)
                    .bind(3, row.status_number)
                    .bind(4, seq)
                    .run();
            }
        }
    }
    ++st_->used;
    ++next_seq_;
    ++pending_;
    write_ready();
}

// Writes the oldest rows up to the first request that still waits for its answer.
void Writer::write_ready() {
    std::size_t n = 0;
    for (std::int64_t seq = next_seq_ - static_cast<std::int64_t>(st_->used); seq < next_seq_;
         ++seq, ++n) {
        const Row& row = st_->rows[static_cast<std::size_t>(seq) % st_->rows.size()];
        if (!row.partner && row.record.http_type == "Request" &&
            next_seq_ - seq <= static_cast<std::int64_t>(answer_window))
            break;
    }
    if (n > 0)
        write_rows(n);
}

// Writes the `n` oldest rows not written yet.
void Writer::write_rows(std::size_t n) {
    const std::int64_t first = next_seq_ - static_cast<std::int64_t>(st_->used);
    st_->used -= n;  // a failed write is not tried again
    for (std::int64_t seq = first; seq < first + static_cast<std::int64_t>(n); ++seq) {
        const Row& row = st_->rows[static_cast<std::size_t>(seq) % st_->rows.size()];
        const HttpRecord& r = row.record;
        const EncodedRecord& e = row.encoded;
        Stmt& s = st_->record;
        s.bind(1, seq).bind(2, std::string_view(r.http_type)).bind(3, r.uri).bind(4, r.url);
        s.bind(5, r.method).bind(6, std::string_view(r.ip)).bind(7, r.stream_id);
        s.bind(8, r.http_version).bind(9, r.response_phrase);
        s.bind(10, r.response_code).bind(11, r.request_time);
        s.bind(12, std::int64_t{r.session_data ? 1 : 0});
        s.bind(13, r.src_ip).bind(14, r.server_ip).bind(15, r.server_port).bind(16, r.http2_stream);
        s.bind(17, row.shown_time).bind(18, row.shown_status).bind(19, row.status_number);
        s.bind(20, leading_number(r.stream_id)).bind(21, row.partner);
        if (!e.extras.empty())
            s.bind_blob_static(22, e.extras);
        s.run();
        st_->body.bind(1, seq).bind_blob_static(2, e.headers);
        if (e.body)
            st_->body.bind_blob_static(3, *e.body);
        st_->body.run();
        if (!e.text.empty())
            st_->text.bind(1, seq).bind_text_static(2, e.text).run();
    }
}

void Writer::add(const HttpRecord& record) {
    Row& row = next_row();
    copy_keys(record, row.record);
    st_->encoder.encode(record, row.encoded);
    pair(row);
    if (pending_ >= batch_)
        end();
}

void Writer::add(const HttpRecord& record, const EncodedRecord& encoded) {
    Row& row = next_row();
    copy_keys(record, row.record);
    row.encoded = encoded;
    pair(row);
    if (pending_ >= batch_)
        end();
}

void Writer::add(HttpRecord&& record, EncodedRecord&& encoded) {
    Row& row = next_row();
    row.record = std::move(record);
    row.record.headers = Headers();
    row.record.file_data.reset();
    row.record.body_findings.clear();
    row.record.body_scan_note.reset();
    row.encoded = std::move(encoded);
    pair(row);
    if (pending_ >= batch_)
        end();
}

void Writer::add_records(const std::vector<HttpRecord>& records) {
    begin();
    for (const HttpRecord& r : records) {
        Row& row = next_row();
        copy_keys(r, row.record);
        st_->encoder.encode(r, row.encoded);
        pair(row);
    }
    end();
}

EncodedTable encode_table(const UrlTable& table, const json::Value& after) {
    EncodedTable out;
    out.entries.reserve(table.urls.size());
    for (const auto& [url, entry] : table.urls)
        out.entries.push_back(codec::encode(entry));
    out.after = json::dump(after);
    return out;
}

void Writer::set_table(const UrlTable& table, const json::Value& after,
                       const SessionList* sessions) {
    set_table(table, encode_table(table, after), sessions);
}

void Writer::set_table(const UrlTable& table, const EncodedTable& encoded,
                       const SessionList* sessions) {
    if (encoded.entries.size() != table.urls.size())
        throw StoreError(path_ + ": the table's blobs are not those of its table");
    begin();
    exec(db_, "DELETE FROM url_entries; DELETE FROM url_table; DELETE FROM sessions;", path_);
    Stmt e(db_, "INSERT INTO url_entries(url, count, danger_count, entry) VALUES(?1, ?2, ?3, ?4)",
           path_);
    std::size_t i = 0;
    for (const auto& [url, entry] : table.urls) {
        // Bound in place: table and blobs outlive each row's step.
        if (url)
            e.bind_text_static(1, *url);
        e.bind(2, entry.count).bind(3, entry.danger_count);
        e.bind_blob_static(4, encoded.entries[i++]).run();
    }
    Stmt t(db_,
           "INSERT INTO url_table(id, has_global_stats, request_total, danger_total, "
           "total_unique_ips, total_unique_uris, total_unique_status_code, after) "
           "VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
           path_);
    const auto& g = table.global_stats;
    t.bind(1, std::int64_t{g ? 1 : 0});
    if (g)
        t.bind(2, g->request_total)
            .bind(3, g->danger_total)
            .bind(4, g->total_unique_ips)
            .bind(5, g->total_unique_uris)
            .bind(6, g->total_unique_status_code);
    t.bind(7, std::string_view(encoded.after)).run();
    if (sessions) {
        Stmt s(db_, "INSERT INTO sessions(stream_id, client_ip, url) VALUES(?1, ?2, ?3)", path_);
        for (const SessionEntry& se : *sessions)
            s.bind_text_static(1, se.stream_id)
                .bind_text_static(2, se.client_ip)
                .bind_text_static(3, se.url)
                .run();
    }
    end();
}

void Writer::set_outcomes(const AttackLog& attacks) {
    begin();
    exec(db_, "DELETE FROM attacks; DELETE FROM outcomes;", path_);
    Stmt o(db_, "INSERT INTO outcomes(id, settled) VALUES(1, ?1)", path_);
    o.bind(1, std::int64_t{attacks.settled ? 1 : 0}).run();
    Stmt a(db_, "INSERT INTO attacks(attack) VALUES(?1)", path_);
    for (const Attack& attack : attacks.attacks)
        a.bind_blob(1, codec::encode(attack)).run();
    end();
}

void Writer::set_panels(const Panels& panels) {
    begin();
    Stmt p(db_, "INSERT OR REPLACE INTO panels(id, panels) VALUES(1, ?1)", path_);
    p.bind_blob(1, codec::encode(panels)).run();
    end();
}

void Writer::finish(const json::Value& summary) {
    end();
    begin();
    Stmt s(db_, "INSERT OR REPLACE INTO summary(id, finished, summary) VALUES(1, ?1, ?2)", path_);
    s.bind(1, std::string_view(now_utc())).bind(2, std::string_view(json::dump(summary))).run();
    end();
    // Folds the write-ahead log into the file, so the store is one file again, on the disk. The
    // file is synced before the log is emptied, so a finished store is whole after a power
    // failure too; the log itself needs no sync, as a store cut off before this point is
    // incomplete anyway.
    int frames = -1, folded = -1;
    if (writeback_fd_ >= 0 &&
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &folded) ==
            SQLITE_OK &&
        frames == folded && ::fdatasync(writeback_fd_) == 0) {
        exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", path_);
        return;
    }
    // A reader kept part of the log, or the file could not be synced: SQLite's own order.
    exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA wal_checkpoint(TRUNCATE)", path_);
}

// ---- Reader ----

Reader::Reader(const std::string& path) : path_(path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw StoreError(path + ": no such file");
    if (!std::filesystem::is_regular_file(path, ec))
        throw StoreError(path + ": not a regular file");
    // A finished store is one file: opened immutable, reading it leaves no -wal or -shm
    // beside it. A run that stopped left its write-ahead log, which must be read.
    const bool finished_file = !std::filesystem::exists(path + "-wal", ec);
    std::string uri = "file:";
    for (const char c : std::filesystem::absolute(path, ec).string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char digits[] = "0123456789ABCDEF";
            uri += '%';
            uri += digits[static_cast<unsigned char>(c) >> 4];
            uri += digits[c & 15];
        } else {
            uri += c;
        }
    }
    uri += finished_file ? "?mode=ro&immutable=1" : "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        const std::string what = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(path + ": cannot open: " + what);
    }
    try {
        // A store is outside input: no functions from its schema, no writes through it.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        std::int64_t app = 0, version = 0;
        try {
            Stmt a(db_, "PRAGMA application_id", path_);
            if (a.step())
                app = a.integer(0);
            Stmt v(db_, "PRAGMA user_version", path_);
            if (v.step())
                version = v.integer(0);
        } catch (const StoreError&) {
            const int code = sqlite3_errcode(db_) & 0xFF;
            throw StoreError(
                path + (code == SQLITE_CORRUPT ? ": damaged store (" : ": not a Vorlane store (") +
                sqlite3_errmsg(db_) + ")");
        }
        if (app != application_id)
            throw StoreError(path + ": not a Vorlane store (an SQLite file of another program)");
        if (version > schema_version)
            throw StoreError(path + ": made by a newer Vorlane (store schema " +
                             std::to_string(version) + "; this program reads up to " +
                             std::to_string(schema_version) + ")");
        if (version < 1)
            throw StoreError(path + ": damaged store (no schema version)");
        if (version < schema_version)
            throw StoreError(path + ": made by an older Vorlane (store schema " +
                             std::to_string(version) + "; this program reads " +
                             std::to_string(schema_version) + "): analyse the input again");
        Stmt t(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", path_);
        for (const char* name : required_tables) {
            t.bind(1, std::string_view(name));
            const bool there = t.step();
            t.reset();
            if (!there)
                throw StoreError(path + ": damaged store (no table '" + name + "')");
        }
    } catch (const StoreError&) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Reader::~Reader() {
    sqlite3_close(db_);
}

void Reader::fail(const std::string& what) const {
    throw StoreError(path_ + ": damaged store (" + what + ")");
}

bool Reader::complete() const {
    Stmt s(db_, "SELECT 1 FROM summary WHERE id = 1", path_);
    return s.step();
}

Meta Reader::meta() const {
    Meta m;
    {
        Stmt v(db_, "PRAGMA user_version", path_);
        if (v.step())
            m.schema = static_cast<int>(v.integer(0));
    }
    {
        Stmt s(db_, "SELECT key, value FROM meta", path_);
        while (s.step()) {
            const std::string key = s.text(0);
            if (key == "command")
                m.command = s.text(1);
            else if (key == "created")
                m.created = s.text(1);
            else if (key == "options") {
                try {
                    m.options = json::parse(s.text(1));
                } catch (const std::exception& e) {
                    fail(std::string("options: ") + e.what());
                }
            }
        }
    }
    {
        Stmt s(db_, "SELECT name, size, sha256 FROM sources ORDER BY seq", path_);
        while (s.step()) {
            Source src{s.text(0), std::nullopt, s.opt_text(2)};
            if (!s.null(1))
                src.size = s.integer(1);
            m.sources.push_back(std::move(src));
        }
    }
    {
        // The last arrival number counts the records (no gaps, as in row_count): count(*)
        // walked a whole index, 122 MB of a 10,000,000-record store, before the first rows.
        Stmt s(db_,
               "SELECT (SELECT coalesce(max(seq), 0) FROM records), "
               "(SELECT count(*) FROM url_entries), (SELECT count(*) FROM url_table), "
               "(SELECT count(*) FROM outcomes), (SELECT count(*) FROM attacks), "
               "(SELECT count(*) FROM panels)",
               path_);
        if (s.step()) {
            m.records = s.integer(0);
            m.urls = s.integer(1);
            m.has_table = s.integer(2) > 0;
            if (s.integer(3) > 0)
                m.attacks = s.integer(4);
            m.has_panels = s.integer(5) > 0;
        }
    }
    {
        Stmt s(db_, "SELECT summary FROM summary WHERE id = 1", path_);
        if (s.step()) {
            m.complete = true;
            try {
                m.summary = json::parse(s.text(0));
            } catch (const std::exception& e) {
                fail(std::string("summary: ") + e.what());
            }
        }
    }
    return m;
}

namespace {

// The WHERE clause of a filter, with its values in binding order. Only fixed SQL text here.
struct Where {
    std::string sql;
    std::vector<std::string> values;
};

// A needle of three characters or more as the FTS5 query of its trigrams, all of which a
// matching row holds (each quoted, so its text is never query syntax); nullopt for a shorter
// one, which the index cannot serve. The index keeps no positions, so it cannot tell whether
// they stand together: instr() decides.
std::optional<std::string> index_query(const std::string& needle) {
    // The characters as the tokenizer reads them; bytes that are no UTF-8 scan instead, as the
    // tokenizer might cut them otherwise and a term of two trigrams is no query here.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < needle.size();) {
        const auto lead = static_cast<unsigned char>(needle[i]);
        const std::size_t n = lead < 0x80                   ? 1
                              : lead >= 0xC2 && lead < 0xE0 ? 2
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                              : lead >= 0xF0 && lead < 0xF5 ? 4
                                                            : 0;
        if (n == 0 || i + n > needle.size())
            return std::nullopt;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(needle[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
        starts.push_back(i);
        i += n;
    }
    if (starts.size() < 3)
        return std::nullopt;
    starts.push_back(needle.size());
    // Past a few dozen trigrams a longer needle narrows the rows no further worth the reads.
    constexpr std::size_t most = 48;
    std::vector<std::string_view> seen;
    std::string query;
    for (std::size_t c = 0; c + 3 < starts.size() && seen.size() < most; ++c) {
        const std::string_view t(needle.data() + starts[c], starts[c + 3] - starts[c]);
        if (std::find(seen.begin(), seen.end(), t) != seen.end())
            continue;
        seen.push_back(t);
        query += query.empty() ? "\"" : " AND \"";
        for (const char ch : t) {
            query += ch;
            if (ch == '"')
                query += '"';
        }
        query += '"';
    }
    return query;
}

Where where_of(const Filter& f) {
    Where w;
    auto add = [&](const char* clause, const std::string& value) {
        w.sql += w.sql.empty() ? " WHERE " : " AND ";
        w.sql += clause;
        w.values.push_back(value);
    };
    // The sort key's index serves the method: its key is the method itself but for NULL and ''.
    if (f.method)
        add(f.method->empty() ? "coalesce(r.method, '') = ? AND r.method IS NOT NULL"
                              : "coalesce(r.method, '') = ?",
            *f.method);
    if (f.status)
        add("r.response_code = ?", *f.status);
    if (f.client)
        add("r.ip = ?", *f.client);
    if (f.uri_contains) {
        const std::string& needle = *f.uri_contains;
        // The index folds case, so it finds a superset; instr keeps the exact substring.
        if (const auto query = index_query(needle))
            add("r.seq IN (SELECT rowid FROM records_text WHERE records_text MATCH ?)", *query);
        add("instr(r.uri, ?) > 0", needle);
    }
    return w;
}

void bind_where(Stmt& s, const Where& w) {
    int i = 1;
    for (const std::string& v : w.values)
        s.bind(i++, std::string_view(v));
}

const char* order_column(Sort sort) {
    switch (sort) {
        case Sort::arrival:
            return "r.seq";
        case Sort::method:  // NULL before '', as by the column, through the sort key's index
            return "coalesce(r.method, '')";
        case Sort::status:
            return "r.response_code";
        case Sort::client:
            return "r.ip";
        case Sort::uri:
            return "r.uri";
        case Sort::request_time:
            return "r.request_time";
    }
    return "r.seq";
}

}  // namespace

std::int64_t Reader::count(const Filter& filter) const {
    const Where w = where_of(filter);
    Stmt s(db_, ("SELECT count(*) FROM records AS r" + w.sql).c_str(), path_);
    bind_where(s, w);
    return s.step() ? s.integer(0) : 0;
}

HttpRecord Reader::record_at(void* statement) const {
    const Stmt& s = *static_cast<const Stmt*>(statement);
    HttpRecord r;
    r.http_type = s.text(0);
    r.uri = s.opt_text(1);
    r.url = s.opt_text(2);
    r.method = s.opt_text(3);
    r.ip = s.text(4);
    r.stream_id = s.opt_text(5);
    try {
        r.headers = codec::decode_headers(s.view(6));
    } catch (const StoreError& e) {
        fail(e.what());
    }
    if (!s.null(7)) {
        try {
            r.file_data = codec::decode_body(s.view(7));
        } catch (const StoreError& e) {
            fail(e.what());
        }
    }
    r.http_version = s.opt_text(8);
    r.response_phrase = s.opt_text(9);
    r.response_code = s.opt_text(10);
    r.request_time = s.opt_text(11);
    if (s.integer(12))
        r.session_data = sessions();
    r.src_ip = s.opt_text(13);
    r.server_ip = s.opt_text(14);
    r.server_port = s.opt_text(15);
    r.http2_stream = s.opt_text(16);
    if (!s.null(17)) {
        try {
            codec::decode_extras(s.text(17), r);
        } catch (const StoreError& e) {
            fail(e.what());
        }
    }
    return r;
}

std::vector<HttpRecord> Reader::page(const Page& p) const {
    const Where w = where_of(p.filter);
    const char* dir = p.descending ? " DESC" : " ASC";
    std::string sql = std::string("SELECT ") + record_columns + " FROM records AS r" + w.sql +
                      " ORDER BY " + order_column(p.sort) + dir;
    if (p.sort == Sort::method)
        sql += std::string(", (r.method IS NOT NULL)") + dir;
    // Ties go the same way as the column, so one index walk gives the page.
    if (p.sort != Sort::arrival)
        sql += p.descending ? ", r.seq DESC" : ", r.seq ASC";
    sql += " LIMIT ? OFFSET ?";
    Stmt s(db_, sql.c_str(), path_);
    bind_where(s, w);
    const int n = static_cast<int>(w.values.size());
    s.bind(n + 1, std::max<std::int64_t>(p.limit, 0))
        .bind(n + 2, std::max<std::int64_t>(p.offset, 0));
    std::vector<HttpRecord> out;
    while (s.step())
        out.push_back(record_at(&s));
    return out;
}

namespace {

// A filter of the request table as SQL with its values; only fixed SQL text here.
struct RowWhere {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> values;
    void add(const char* clause) {
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += clause;
    }
};

RowWhere row_where(const RowFilter& f) {
    RowWhere w;
    if (f.method) {
        w.add(f.method->empty() ? "coalesce(r.method, '') = ? AND r.method IS NOT NULL"
                                : "coalesce(r.method, '') = ?");
        w.values.emplace_back(*f.method);
    }
    if (f.client) {
        w.add("r.ip = ?");
        w.values.emplace_back(*f.client);
    }
    if (f.status_class > 0) {
        w.add("r.status_number BETWEEN ? AND ?");
        w.values.emplace_back(std::int64_t{f.status_class} * 100);
        w.values.emplace_back(std::int64_t{f.status_class} * 100 + 99);
    } else if (f.status_class < 0) {
        w.add("r.status_number < 0");
    }
    if (!f.text.empty()) {
        std::string needle = f.text;
        for (char& c : needle)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (const auto query = index_query(needle)) {
            w.add("r.seq IN (SELECT rowid FROM records_text WHERE records_text MATCH ?)");
            w.values.emplace_back(*query);
        }
        // lower() folds ASCII only, as the table's own search does.
        w.add(
            "(instr(lower(r.uri), ?) > 0 OR instr(lower(r.url), ?) > 0 OR "
            "instr(lower(r.ip), ?) > 0 OR instr(lower(r.method), ?) > 0)");
        for (int k = 0; k < 4; ++k)
            w.values.emplace_back(needle);
    }
    return w;
}

// Binds the filter's values from 1; returns the next parameter's number.
int bind_row_where(Stmt& s, const RowWhere& w) {
    int i = 1;
    for (const auto& v : w.values) {
        if (const auto* t = std::get_if<std::string>(&v))
            s.bind(i++, std::string_view(*t));
        else
            s.bind(i++, std::get<std::int64_t>(v));
    }
    return i;
}

// The sort key's SQL and whether it is a number; nullptr for the arrival order.
std::pair<const char*, bool> row_key(RowSort sort) {
    switch (sort) {
        case RowSort::arrival:
            return {nullptr, false};
        case RowSort::time:
            return {time_key, false};
        case RowSort::type:
            return {"r.http_type", false};
        case RowSort::client:
            return {"r.ip", false};
        case RowSort::method:
            return {method_key, false};
        case RowSort::uri:
            return {uri_key, false};
        case RowSort::status:
            return {"r.status_number", true};
        case RowSort::stream:
            return {"r.stream_number", true};
    }
    return {nullptr, false};
}

constexpr const char* row_columns = "r.shown_time, r.shown_status, r.partner, r.seq";
constexpr int first_row_column = 18;  // after record_columns

}  // namespace

std::int64_t Reader::row_count(const RowFilter& filter) const {
    const RowWhere w = row_where(filter);
    // Every record: the writer numbers them 1, 2, ... without a gap, so the last number is the
    // count, found in the table's B-tree at once rather than by a walk of an index.
    if (w.sql.empty()) {
        Stmt s(db_, "SELECT coalesce(max(seq), 0) FROM records", path_);
        return s.step() ? s.integer(0) : 0;
    }
    Stmt s(db_, ("SELECT count(*) FROM records AS r" + w.sql).c_str(), path_);
    bind_row_where(s, w);
    return s.step() ? s.integer(0) : 0;
}

std::vector<Row> Reader::walk(const RowQuery& q, const std::optional<RowKey>& after,
                              std::int64_t limit, bool keys_only, std::int64_t step) const {
    std::vector<Row> out;
    if (limit <= 0)
        return out;
    const RowWhere w = row_where(q.filter);
    // Plain names, not a structured binding: the lambdas below use them.
    const char* const key = row_key(q.sort).first;
    const bool numeric = row_key(q.sort).second;
    const char* dir = q.descending ? " DESC" : " ASC";
    const char* beyond = q.descending ? " < ?" : " > ?";
    const std::string select =
        keys_only ? std::string("SELECT r.seq, ") + (key ? key : "NULL") + " FROM records AS r"
                  : std::string("SELECT ") + record_columns + ", " + row_columns + ", " +
                        (key ? key : "NULL") + " FROM records AS r";
    const int seq_col = keys_only ? 0 : first_row_column + 3;
    const int key_col = seq_col + 1;
    std::int64_t taken = 0;
    auto run = [&](const std::string& sql, const std::optional<RowKey>& from, bool equal) {
        Stmt s(db_, sql.c_str(), path_);
        int i = bind_row_where(s, w);
        if (from) {
            if (key) {
                if (const auto* n = std::get_if<std::int64_t>(&from->value))
                    s.bind(i++, *n);
                else if (const auto* t = std::get_if<std::string>(&from->value))
                    s.bind(i++, std::string_view(*t));
                else
                    s.bind(i++, std::string_view());
            }
            if (equal || !key)
                s.bind(i++, from->seq);
        }
        s.bind(i, limit - taken);
        while (s.step()) {
            ++taken;
            Row row;
            row.seq = s.integer(seq_col);
            if (key) {
                if (numeric)
                    row.key.value = s.integer(key_col);
                else
                    row.key.value = s.text(key_col);
            }
            row.key.seq = row.seq;
            if (keys_only) {
                if (taken % step == 0)
                    out.push_back(std::move(row));
                continue;
            }
            row.record = record_at(&s);
            row.shown_time = s.opt_text(first_row_column);
            row.shown_status = s.opt_text(first_row_column + 1);
            row.answered = !s.null(first_row_column + 2);
            out.push_back(std::move(row));
        }
    };
    auto clause = [&](const char* extra) {
        return w.sql + (w.sql.empty() ? " WHERE " : " AND ") + extra;
    };
    if (!key) {
        std::string sql = select +
                          (after ? clause((std::string("r.seq") + beyond).c_str()) : w.sql) +
                          " ORDER BY r.seq" + dir + " LIMIT ?";
        run(sql, after, false);
    } else {
        // The rest of the key's run by arrival, then the keys beyond it: two index seeks.
        if (after)
            run(select + clause((std::string(key) + " = ? AND r.seq" + beyond).c_str()) +
                    " ORDER BY r.seq" + dir + " LIMIT ?",
                after, true);
        if (taken < limit) {
            const std::string sql = select +
                                    (after ? clause((std::string(key) + beyond).c_str()) : w.sql) +
                                    " ORDER BY " + key + dir + ", r.seq" + dir + " LIMIT ?";
            run(sql, after, false);
        }
    }
    return out;
}

std::vector<Row> Reader::rows_after(const RowQuery& query, const std::optional<RowKey>& after,
                                    std::int64_t limit) const {
    return walk(query, after, limit, false, 1);
}

std::vector<RowKey> Reader::keys_after(const RowQuery& query, const std::optional<RowKey>& after,
                                       std::int64_t count, std::int64_t step) const {
    std::vector<RowKey> keys;
    for (Row& r : walk(query, after, count, true, std::max<std::int64_t>(step, 1)))
        keys.push_back(std::move(r.key));
    return keys;
}

std::vector<Row> Reader::rows_at(const RowQuery& q, std::int64_t offset, std::int64_t limit) const {
    const RowWhere w = row_where(q.filter);
    const char* const key = row_key(q.sort).first;
    const bool numeric = row_key(q.sort).second;
    const char* dir = q.descending ? " DESC" : " ASC";
    std::string sql = std::string("SELECT ") + record_columns + ", " + row_columns + ", " +
                      (key ? key : "NULL") + " FROM records AS r" + w.sql + " ORDER BY ";
    if (key)
        sql += std::string(key) + dir + ", ";
    sql += std::string("r.seq") + dir + " LIMIT ? OFFSET ?";
    Stmt s(db_, sql.c_str(), path_);
    const int i = bind_row_where(s, w);
    s.bind(i, std::max<std::int64_t>(limit, 0)).bind(i + 1, std::max<std::int64_t>(offset, 0));
    std::vector<Row> out;
    while (s.step()) {
        Row row;
        row.record = record_at(&s);
        row.shown_time = s.opt_text(first_row_column);
        row.shown_status = s.opt_text(first_row_column + 1);
        row.answered = !s.null(first_row_column + 2);
        row.seq = s.integer(first_row_column + 3);
        row.key.seq = row.seq;
        if (key) {
            if (numeric)
                row.key.value = s.integer(first_row_column + 4);
            else
                row.key.value = s.text(first_row_column + 4);
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<std::string> Reader::first_seen(const char* column, std::int64_t limit) const {
    // column is one of two fixed texts, never outside text: a column or a sort key, whose
    // value is never NULL here.
    Stmt s(
        db_,
        (std::string("SELECT ") + column + " AS k, min(seq) AS first FROM records WHERE " + column +
         " IS NOT NULL AND " + column + " <> '' GROUP BY " + column + " ORDER BY first LIMIT ?")
            .c_str(),
        path_);
    s.bind(1, std::max<std::int64_t>(limit, 0));
    std::vector<std::string> out;
    while (s.step())
        out.push_back(s.text(0));
    return out;
}

std::vector<std::string> Reader::methods(std::int64_t limit) const {
    return first_seen("coalesce(method, '')", limit);
}

std::vector<std::string> Reader::clients(std::int64_t limit) const {
    return first_seen("ip", limit);
}

void Reader::for_each_record(const std::function<void(const HttpRecord&)>& each) const {
    Stmt s(db_,
           (std::string("SELECT ") + record_columns + " FROM records AS r ORDER BY r.seq").c_str(),
           path_);
    while (s.step())
        each(record_at(&s));
}

SessionListPtr Reader::sessions() const {
    if (sessions_)
        return sessions_;
    auto list = std::make_shared<SessionList>();
    Stmt s(db_, "SELECT stream_id, client_ip, url FROM sessions ORDER BY seq", path_);
    while (s.step())
        list->push_back(SessionEntry{s.text(0), s.text(1), s.text(2)});
    const_cast<Reader*>(this)->sessions_ = list;
    return list;
}

UrlTable Reader::table() const {
    UrlTable table;
    Stmt s(db_, "SELECT url, entry FROM url_entries ORDER BY seq", path_);
    while (s.step()) {
        UrlEntry& e = table[s.opt_text(0)];
        try {
            codec::decode_entry(s.text(1), e);
        } catch (const StoreError& err) {
            fail(err.what());
        }
    }
    Stmt g(db_,
           "SELECT has_global_stats, request_total, danger_total, total_unique_ips, "
           "total_unique_uris, total_unique_status_code FROM url_table WHERE id = 1",
           path_);
    if (g.step() && g.integer(0)) {
        GlobalStats gs;
        gs.request_total = g.integer(1);
        if (!g.null(2))
            gs.danger_total = g.integer(2);
        gs.total_unique_ips = g.integer(3);
        gs.total_unique_uris = g.integer(4);
        gs.total_unique_status_code = g.integer(5);
        table.global_stats = gs;
    }
    return table;
}

std::vector<HttpRecord> Reader::body_findings() const {
    std::vector<HttpRecord> out;
    Stmt s(db_, "SELECT url, ip, extras FROM records WHERE extras IS NOT NULL ORDER BY seq", path_);
    while (s.step()) {
        HttpRecord r;
        r.url = s.opt_text(0);
        r.ip = s.text(1);
        try {
            codec::decode_extras(s.text(2), r);
        } catch (const StoreError& e) {
            fail(e.what());
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<AttackLog> Reader::outcomes() const {
    Stmt o(db_, "SELECT settled FROM outcomes WHERE id = 1", path_);
    if (!o.step())
        return std::nullopt;
    AttackLog log;
    log.settled = o.integer(0) != 0;
    Stmt s(db_, "SELECT attack FROM attacks ORDER BY seq", path_);
    while (s.step()) {
        try {
            log.attacks.push_back(codec::decode_attack(s.text(0)));
        } catch (const StoreError& e) {
            fail(e.what());
        }
    }
    return log;
}

std::optional<Panels> Reader::panels() const {
    Stmt s(db_, "SELECT panels FROM panels WHERE id = 1", path_);
    if (!s.step())
        return std::nullopt;
    try {
        return codec::decode_panels(s.text(0));
    } catch (const StoreError& e) {
        fail(e.what());
    }
}

json::Value Reader::table_after() const {
    Stmt s(db_, "SELECT after FROM url_table WHERE id = 1", path_);
    if (!s.step())
        return {};
    try {
        return json::parse(s.text(0));
    } catch (const std::exception& e) {
        fail(std::string("table: ") + e.what());
    }
}

}  // namespace vorlane::store
