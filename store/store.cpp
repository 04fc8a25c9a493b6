// SPDX-License-Identifier: Apache-2.0
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <openssl/evp.h>
#include <sqlite3.h>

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
    stream_id TEXT, headers BLOB NOT NULL, file_data TEXT, http_version TEXT,
    response_phrase TEXT, response_code TEXT, request_time TEXT,
    has_sessions INTEGER NOT NULL,
    src_ip TEXT, server_ip TEXT, server_port TEXT, http2_stream TEXT);
CREATE INDEX records_method ON records(method);
CREATE INDEX records_status ON records(response_code);
CREATE INDEX records_client ON records(ip);
CREATE INDEX records_uri ON records(uri);
CREATE VIRTUAL TABLE records_uri_text USING fts5(
    uri, content='', tokenize='trigram case_sensitive 1');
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
)sql";

// Every table a reader needs; a store missing one is damaged.
constexpr std::array<const char*, 8> required_tables = {
    "meta",     "sources",     "records",   "records_uri_text",
    "sessions", "url_entries", "url_table", "summary"};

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
    "INSERT INTO records(seq, http_type, uri, url, method, ip, stream_id, headers, file_data, "
    "http_version, response_phrase, response_code, request_time, has_sessions, src_ip, "
    "server_ip, server_port, http2_stream) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

constexpr const char* record_columns =
    "r.http_type, r.uri, r.url, r.method, r.ip, r.stream_id, r.headers, r.file_data, "
    "r.http_version, r.response_phrase, r.response_code, r.request_time, r.has_sessions, "
    "r.src_ip, r.server_ip, r.server_port, r.http2_stream";

}  // namespace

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

struct Writer::Statements {
    Stmt record, uri_text;
};

Writer::Writer(const std::string& path, std::size_t batch)
    : path_(path), batch_(batch ? batch : 1) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(path + suffix, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw StoreError(path + suffix + ": cannot replace: " + ec.message());
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string what = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError(path + ": cannot create the store: " + what);
    }
    try {
        // A larger page cache keeps the indexes' upper pages in memory through a long run.
        exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536;",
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
        st_ = std::make_unique<Statements>();
        st_->record = Stmt(db_, insert_record_sql, path_);
        st_->uri_text = Stmt(db_, "INSERT INTO records_uri_text(rowid, uri) VALUES(?1, ?2)", path_);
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
}

void Writer::begin() {
    if (!in_transaction_) {
        exec(db_, "BEGIN", path_);
        in_transaction_ = true;
    }
}

void Writer::end() {
    if (in_transaction_) {
        in_transaction_ = false;
        pending_ = 0;
        exec(db_, "COMMIT", path_);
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

void Writer::insert(const HttpRecord& r) {
    Stmt& s = st_->record;
    const std::int64_t seq = next_seq_;
    s.bind(1, seq).bind(2, std::string_view(r.http_type)).bind(3, r.uri).bind(4, r.url);
    s.bind(5, r.method).bind(6, std::string_view(r.ip)).bind(7, r.stream_id);
    s.bind_blob(8, codec::encode(r.headers));
    s.bind(9, r.file_data).bind(10, r.http_version).bind(11, r.response_phrase);
    s.bind(12, r.response_code).bind(13, r.request_time);
    s.bind(14, std::int64_t{r.session_data ? 1 : 0});
    s.bind(15, r.src_ip).bind(16, r.server_ip).bind(17, r.server_port).bind(18, r.http2_stream);
    s.run();
    if (r.uri)
        st_->uri_text.bind(1, seq).bind(2, std::string_view(*r.uri)).run();
    ++next_seq_;
}

void Writer::add(const HttpRecord& record) {
    begin();
    insert(record);
    if (++pending_ >= batch_)
        end();
}

void Writer::add_records(const std::vector<HttpRecord>& records) {
    begin();
    for (const HttpRecord& r : records)
        insert(r);
    end();
}

void Writer::set_table(const UrlTable& table, const json::Value& after,
                       const SessionList* sessions) {
    begin();
    exec(db_, "DELETE FROM url_entries; DELETE FROM url_table; DELETE FROM sessions;", path_);
    Stmt e(db_, "INSERT INTO url_entries(url, count, danger_count, entry) VALUES(?1, ?2, ?3, ?4)",
           path_);
    for (const auto& [url, entry] : table.urls) {
        e.bind(1, url).bind(2, entry.count).bind(3, entry.danger_count);
        e.bind_blob(4, codec::encode(entry)).run();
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
    t.bind(7, std::string_view(json::dump(after))).run();
    if (sessions) {
        Stmt s(db_, "INSERT INTO sessions(stream_id, client_ip, url) VALUES(?1, ?2, ?3)", path_);
        for (const SessionEntry& se : *sessions)
            s.bind(1, std::string_view(se.stream_id))
                .bind(2, std::string_view(se.client_ip))
                .bind(3, std::string_view(se.url))
                .run();
    }
    end();
}

void Writer::finish(const json::Value& summary) {
    end();
    begin();
    Stmt s(db_, "INSERT OR REPLACE INTO summary(id, finished, summary) VALUES(1, ?1, ?2)", path_);
    s.bind(1, std::string_view(now_utc())).bind(2, std::string_view(json::dump(summary))).run();
    end();
    // Folds the write-ahead log into the file, so the store is one file again.
    exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", path_);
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
        Stmt s(db_,
               "SELECT (SELECT count(*) FROM records), (SELECT count(*) FROM url_entries), "
               "(SELECT count(*) FROM url_table)",
               path_);
        if (s.step()) {
            m.records = s.integer(0);
            m.urls = s.integer(1);
            m.has_table = s.integer(2) > 0;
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

Where where_of(const Filter& f) {
    Where w;
    auto add = [&](const char* clause, const std::string& value) {
        w.sql += w.sql.empty() ? " WHERE " : " AND ";
        w.sql += clause;
        w.values.push_back(value);
    };
    if (f.method)
        add("r.method = ?", *f.method);
    if (f.status)
        add("r.response_code = ?", *f.status);
    if (f.client)
        add("r.ip = ?", *f.client);
    if (f.uri_contains) {
        const std::string& needle = *f.uri_contains;
        // Three characters make a trigram the index can use; shorter needles scan. instr
        // confirms either way, so the answer is the exact substring test.
        std::size_t chars = 0;
        for (const char c : needle)
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (chars >= 3) {
            std::string phrase = "\"";
            for (const char c : needle) {
                phrase += c;
                if (c == '"')
                    phrase += '"';
            }
            phrase += '"';
            add("r.seq IN (SELECT rowid FROM records_uri_text WHERE records_uri_text MATCH ?)",
                phrase);
        }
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
        case Sort::method:
            return "r.method";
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
        r.headers = codec::decode_headers(s.text(6));
    } catch (const StoreError& e) {
        fail(e.what());
    }
    r.file_data = s.opt_text(7);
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
    return r;
}

std::vector<HttpRecord> Reader::page(const Page& p) const {
    const Where w = where_of(p.filter);
    std::string sql = std::string("SELECT ") + record_columns + " FROM records AS r" + w.sql +
                      " ORDER BY " + order_column(p.sort) + (p.descending ? " DESC" : " ASC");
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
