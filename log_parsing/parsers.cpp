// SPDX-License-Identifier: Apache-2.0
// The line parsers: classic access lines, JSON lines, HAProxy and IIS lines.

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "collab/corvane.h"
#include "log_parsing/hot_path.h"
#include "log_parsing/line_fields.h"
#include "log_parsing/lumeno.h"
#include "log_parsing/panel_feed.h"
#include "log_parsing/request_rows.h"
#include "log_parsing/w3c_fields.h"
#include "model/error.h"

namespace vorlane::lumeno {

namespace {
[[gnu::tls_model("initial-exec")]] thread_local detail::AttackSink attack_log_sink;
}  // namespace

detail::AttackSink& detail::attack_sink() {
    return attack_log_sink;
}

detail::AttackSinkScope::AttackSinkScope(AttackLog* log) : previous_(attack_log_sink.log) {
    attack_log_sink.log = log;
}

detail::AttackSinkScope::~AttackSinkScope() {
    attack_log_sink.log = previous_;
}

std::string cached_ip_query(const OptText& ip) {
    std::string label;
    detail::client_label(ip, label);
    return label;
}

void detail::client_label(const OptText& ip, std::string& out) {
    const ModuleState& st = state();
    if (st.ip_cache.find_into(ip, out))
        return;
    out = corvane::Offline_IP_query(ip);  // a failure stores nothing
    st.ip_cache.store(ip, out);
}

// The label's text-pool id: what the source maps are keyed by.
std::uint32_t detail::client_label_id(const OptText& ip) {
    const ModuleState& st = state();
    if (const std::uint32_t id = st.ip_cache.find_id(ip); id != text_pool::no_id)
        return id;
    [[gnu::tls_model("initial-exec")]] thread_local std::string label;
    client_label(ip, label);
    return text_pool::intern(label);
}

namespace {

// The scanner's verdict on a path. The rules are fixed once loaded, so one path always gets the
// same verdict: a bounded per-thread memo spares rescanning the paths a log repeats (most of
// them), and forgets everything when it is full. Keyed by the URL table's own hash of the path,
// so a line hashes its path once. Every worker keeps one, so it is kept small: the paths sit
// in one text, the findings are text-pool ids.
struct Verdict {
    detail::SharedFindings findings;           // shared: a parallel run's rows outlive the memo
    std::uint32_t summary = text_pool::no_id;  // the summary text's pool id, made on first use
    bool has_findings = false;
    // The path's URL entry in the table of the one pass named `pass` (0: none): a line of a
    // path the memo knows looks nothing up in the URL table.
    std::uint64_t pass = 0;
    UrlEntry* url = nullptr;
};

// The verdicts of every thread, so that the workers of a parallel run scan each path once
// between them instead of once each: a thread's memo asks here before it scans. Bounded like
// the memos, a shard forgetting everything when it is full.
class SharedVerdicts {
public:
    // The verdict of `path` when one is kept (with its summary when `summary` asks for it).
    bool find(const std::string& path, std::size_t hash, bool summary, Verdict& out) {
        Shard& s = shard(hash);
        std::lock_guard lock(s.mutex);
        const auto it = s.verdicts.find(path);
        if (it == s.verdicts.end() || (summary && it->second.summary == text_pool::no_id))
            return false;
        out = it->second;
        return true;
    }
    void keep(const std::string& path, std::size_t hash, const Verdict& v) {
        Shard& s = shard(hash);
        std::lock_guard lock(s.mutex);
        if (s.verdicts.size() >= per_shard || s.path_bytes + path.size() > path_bytes) {
            s.verdicts.clear();
            s.path_bytes = 0;
        }
        auto [it, fresh] = s.verdicts.try_emplace(path, v);
        if (fresh)
            s.path_bytes += path.size();
        else if (v.summary != text_pool::no_id)
            it->second.summary = v.summary;
    }

private:
    static constexpr std::size_t shards = 64;
    // As many as one thread's memo holds, in all.
    static constexpr std::size_t per_shard = 256;
    static constexpr std::size_t path_bytes = std::size_t{64} << 10;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Verdict> verdicts;
        std::size_t path_bytes = 0;
    };
    Shard& shard(std::size_t hash) { return shards_[(hash >> 32) % shards]; }
    std::array<Shard, shards> shards_;
};

SharedVerdicts& shared_verdicts() {
    static auto* v = new SharedVerdicts;  // never destroyed: threads may scan during exit
    return *v;
}

class VerdictMemo {
public:
    static constexpr std::size_t capacity = 1u << 14;
    // Past this many bytes of paths it forgets everything too, so long paths stay bounded (a
    // longer path is kept alone until the next one).
    static constexpr std::size_t path_bytes = std::size_t{4} << 20;

    static std::size_t hash(const OptText& path) { return std::hash<OptText>{}(path); }

    Verdict& scan(const OptText& path, std::size_t hash) {
        return entries_[at(path, hash, false)].verdict;
    }

    // The verdict with its summary text's id, which lines other than access lines count.
    Verdict& with_summary(const OptText& path, std::size_t hash) {
        Verdict& v = entries_[at(path, hash, true)].verdict;
        if (v.summary == text_pool::no_id) {  // remembered from an access line: scan again
            const auto& scanner = state().scanner;
            v.summary = text_pool::intern(scanner.summarise(scanner.scan_url(path)).key());
        }
        return v;
    }

private:
    struct Entry {
        std::size_t hash;
        std::uint32_t path_at, path_size;  // the path's bytes in paths_
        Verdict verdict;
        bool present;  // false: the absent path
    };

    // The scanner's verdict on `path`, kept for the other threads too.
    static Verdict scanned(const OptText& path, std::size_t hash, bool summary) {
        const sentrel::ScanResult result = state().scanner.scan_url(path);  // may throw
        Verdict v;
        v.has_findings = !result.empty();
        if (v.has_findings) {
            auto findings = std::make_shared<std::vector<FindingIds>>();
            const std::uint32_t no_part = text_pool::intern(std::string_view());
            for (const auto& [rule_type, matches] : result) {
                const std::uint32_t type = text_pool::intern(rule_type);
                for (const auto& m : matches)
                    findings->push_back(
                        {type, text_pool::intern(m.rule_name), text_pool::intern(m.matched),
                         text_pool::intern(m.position), text_pool::intern(m.context),
                         text_pool::intern(m.severity), text_pool::intern(m.decoding), no_part});
            }
            v.findings = std::move(findings);
        }
        if (summary)
            v.summary = text_pool::intern(state().scanner.summarise(result).key());
        if (path)
            shared_verdicts().keep(*path, hash, v);
        return v;
    }

    bool same_path(const Entry& e, const OptText& path) const {
        if (!path)
            return !e.present;
        return e.present && std::string_view(paths_).substr(e.path_at, e.path_size) == *path;
    }

    // The entry of `path`, scanning it when it is not remembered; a new entry gets its summary
    // from the same scan when `summary` asks for it.
    std::size_t at(const OptText& path, std::size_t hash, bool summary) {
        std::size_t mask = slots_.size() - 1;
        std::size_t s = hash & mask;
        if (!slots_.empty()) {
            for (;; s = (s + 1) & mask) {
                const std::uint32_t i = slots_[s];
                if (i == 0)
                    break;
                const Entry& e = entries_[i - 1];
                if (e.hash == hash && same_path(e, path))
                    return i - 1;
            }
        }
        Verdict v;
        if (!path || !shared_verdicts().find(*path, hash, summary, v))
            v = scanned(path, hash, summary);
        const std::size_t size = path ? path->size() : 0;
        if (entries_.size() >= capacity || paths_.size() + size > path_bytes) {
            entries_.clear();
            paths_.clear();
            std::fill(slots_.begin(), slots_.end(), 0);
        }
        if ((entries_.size() + 1) * 4 > slots_.size() * 3) {  // at most three quarters full
            slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
            mask = slots_.size() - 1;
            for (std::size_t i = 0; i < entries_.size(); ++i)
                place(i);
        }
        Entry e{hash, static_cast<std::uint32_t>(paths_.size()), static_cast<std::uint32_t>(size),
                std::move(v), path.has_value()};
        if (path)
            paths_.append(*path);
        entries_.push_back(std::move(e));
        place(entries_.size() - 1);
        return entries_.size() - 1;
    }

    void place(std::size_t i) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = entries_[i].hash & mask;
        while (slots_[s] != 0)
            s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
    }

    std::vector<Entry> entries_;
    std::string paths_;
    std::vector<std::uint32_t> slots_;  // 0: empty, else entry index + 1
};

VerdictMemo& verdicts() {
    [[gnu::tls_model("initial-exec")]] thread_local VerdictMemo memo;
    return memo;
}

// What a parsed line gives the run's attacks, when it asks for them: the size of an answered
// line as a sample of its path, and the line itself when the scanner flagged its path.
struct LineAnswer {
    std::string_view method, user_agent, status, size, time;
};

bool answered_status(std::string_view status) {
    return status.size() == 3 && (status[0] == '2' || status[0] == '3');
}

std::optional<std::int64_t> logged_size(std::string_view size) {
    std::int64_t n = 0;
    if (size == "-")
        return 0;  // the common log format's "no body"
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec != std::errc() || end != size.data() + size.size() || n < 0)
        return std::nullopt;
    return n;
}

void note_line(AttackLog& log, const OptText& path, std::uint32_t label, const Verdict& verdict,
               const LineAnswer& line) {
    const std::optional<std::int64_t> size = logged_size(line.size);
    const std::string_view base = path ? path_of(*path) : std::string_view();
    if (size && answered_status(line.status))
        log.sizes.add(base, *size);
    if (!verdict.has_findings)
        return;
    Attack a;
    a.position = detail::attack_sink().line;
    a.client = *text_pool::text(label);
    a.target = path.value_or("");
    a.url = a.target;
    a.matches = verdict.findings->size();
    a.path = base;
    a.method = line.method;
    a.user_agent = line.user_agent;
    a.time = line.time.empty() ? std::string_view("Unknown") : line.time;
    for (const FindingIds& ids : *verdict.findings) {
        const FindingRef f(ids);
        if (std::find(a.types.begin(), a.types.end(), f.rule_type) == a.types.end())
            a.types.push_back(f.rule_type);
        if (std::find(a.rules.begin(), a.rules.end(), f.rule_name) == a.rules.end())
            a.rules.push_back(f.rule_name);
    }
    a.status = line.status;
    if (line.size != "-")
        a.size = size;
    log.attacks.push_back(std::move(a));
}

std::string_view view(const OptText& t) {
    return t ? std::string_view(*t) : std::string_view();
}

// The URL entry of `url`, whose URL-table hash is `hash`.
UrlEntry& url_entry(UrlTable& url_count, const OptText& url, std::size_t hash) {
    if (auto it = url_count.urls.find(url, hash); it != url_count.urls.end())
        return it.value();
    return url_count[url];
}

// The text-pool id of a field, as Counter::add would intern it.
std::uint32_t field_id(const detail::Field& field) {
    return field.present ? text_pool::intern(field.text) : text_pool::absent_id;
}

// Counts one request of `url` (whose memo entry is `verdict`) into the table, or hands it to
// this thread's row sink or count batch. Everything is looked up before anything is counted, so
// a line that fails counts nothing.
void count_row(UrlTable& url_count, const OptText& url, std::size_t hash,
               const detail::RowCounts& c, const detail::SharedFindings& findings,
               Verdict& verdict) {
    if (detail::RowSink* sink = detail::row_sink()) {
        sink->push(url, hash, c, findings);
    } else if (detail::CountBatch* batch = detail::count_batch()) {
        if (verdict.pass != batch->pass()) {
            verdict.url = &url_entry(url_count, url, hash);
            verdict.pass = batch->pass();
        }
        batch->add(*verdict.url, c, findings);
    } else {
        detail::count_into(url_entry(url_count, url, hash), c, findings.get());
    }
}

// Counts one request of `client_ip` on `url`: `fill` sets the ids of the line's own fields,
// and the scanner's verdict on the url is counted as one count under its summary text.
template <typename Fill>
void count_request(UrlTable& url_count, const OptText& url, const OptText& client_ip, Fill&& fill,
                   const LineAnswer& answer) {
    detail::RowCounts c;
    c.label = detail::client_label_id(client_ip);
    fill(c.ids);
    const std::size_t hash = VerdictMemo::hash(url);
    Verdict& verdict = verdicts().with_summary(url, hash);
    c.summary = verdict.summary;
    count_row(url_count, url, hash, c, nullptr, verdict);
    if (AttackLog* attacks = detail::attack_sink().log)
        note_line(*attacks, url, c.label, verdict, answer);
}

// The panels of the run, when it asks for them, get what a line of another kind than access
// logs has: an absent text stays absent.
detail::Field panel_field(const OptText& text) {
    detail::Field f;
    if (text)
        f.set(*text);
    return f;
}

// What some logs add for the panels: the time taken (ms, -1 unknown), the HTTP and TLS
// versions.
struct PanelExtras {
    std::int64_t time_taken_ms = -1;
    detail::Field protocol, tls;
};

void feed_panels(const OptText& path, const OptText& client, const OptText& status,
                 const OptText& agent, const OptText& size, const PanelExtras& extras = {}) {
    Panels* panels = detail::panel_sink();
    if (!panels)
        return;
    detail::AccessFields f;
    f.path = panel_field(path);
    f.ip = panel_field(client);
    f.status_code = panel_field(status);
    f.user_agent = panel_field(agent);
    f.size = panel_field(size);
    f.time_taken_ms = extras.time_taken_ms;
    f.protocol = extras.protocol;
    f.tls = extras.tls;
    detail::feed_access(*panels, f);
}

// A field into `out`, reusing its storage.
void to_text(const detail::Field& field, OptText& out) {
    if (!field.present) {
        out.reset();
        return;
    }
    if (!out)
        out.emplace();
    out->assign(field.text);
}

// The text-pool id of a field that most lines repeat from the line before (method, status,
// frontend, backend): a compare of a few bytes instead of hashing the text again.
class RecentId {
public:
    std::uint32_t of(const detail::Field& field) {
        return field.present ? of(field.text) : text_pool::absent_id;
    }
    std::uint32_t of(const OptText& text) {
        return text ? of(std::string_view(*text)) : text_pool::absent_id;
    }
    std::uint32_t of(std::string_view text) {
        if (id_ != text_pool::no_id && text == text_)
            return id_;
        id_ = text_pool::no_id;  // until the text matches the id again
        const std::uint32_t id = text_pool::intern(text);
        text_.assign(text);
        id_ = id;
        return id;
    }

private:
    std::string text_;
    std::uint32_t id_ = text_pool::no_id;
};

// What the line parsers keep from line to line on one thread: the texts that key the table and
// the memo (reusing their storage), and the ids of the fields lines repeat.
struct LineScratch {
    OptText ip, path;
    RecentId method, status, size, frontend, backend;
};

LineScratch& line_scratch() {
    // Initial-exec: the libraries are loaded with the program, and the general model costs a
    // call into the dynamic linker per access.
    [[gnu::tls_model("initial-exec")]] thread_local LineScratch scratch;
    return scratch;
}

}  // namespace

bool parse_access_line(const std::string& log_line, UrlTable& url_count,
                       const std::string& /*log_type: one pattern serves every access type*/) {
    detail::AccessFields f;
    if (!detail::access_fields(log_line, f))
        return false;
    // Per-thread buffers keep their storage from line to line.
    [[gnu::tls_model("initial-exec")]] thread_local std::array<OptText, 3> g;
    // The display time of the line before, and its id.
    [[gnu::tls_model("initial-exec")]] thread_local std::string last_time;
    [[gnu::tls_model("initial-exec")]] thread_local std::uint32_t last_time_id = text_pool::no_id;
    to_text(f.ip, g[0]);
    to_text(f.time, g[1]);
    to_text(f.path, g[2]);
    const OptText &ip = g[0], &time = g[1], &path = g[2];
    const std::string& display = detail::display_time(time);  // before anything is counted
    if (last_time_id == text_pool::no_id || display != last_time) {
        last_time_id = text_pool::intern(display);
        last_time.assign(display);
    }

    detail::RowCounts c;
    c.label = detail::client_label_id(ip);
    LineScratch& t = line_scratch();
    c.ids[detail::methods_slot] = t.method.of(f.method);
    c.ids[detail::ua_slot] = field_id(f.user_agent);
    c.ids[detail::status_codes_slot] = t.status.of(f.status_code);
    c.ids[detail::request_time_slot] = last_time_id;
    const std::size_t hash = VerdictMemo::hash(path);
    Verdict& verdict = verdicts().scan(path, hash);
    c.flagged = verdict.has_findings;
    count_row(url_count, path, hash, c, verdict.findings, verdict);
    if (Panels* panels = detail::panel_sink())
        detail::feed_access(*panels, f);
    if (AttackLog* attacks = detail::attack_sink().log)
        note_line(*attacks, path, c.label, verdict,
                  {f.method.text, f.user_agent.text, f.status_code.text,
                   f.size.present ? f.size.text : std::string_view(), display});
    return true;
}

// ---------------------------------------------------------------------------------------------
// JSON lines

bool parse_json_web_log(const std::string& log_line, UrlTable& url_count) {
    [[gnu::tls_model("initial-exec")]] thread_local detail::JsonFields f;
    detail::json_fields(log_line, f);
    if (!f.mapped)
        return false;  // not a request: skipped with json_unmapped_reason
    count_request(url_count, f.url, f.client_ip,
                  [&](auto& ids) {
                      LineScratch& t = line_scratch();
                      ids[detail::methods_slot] = t.method.of(f.method);
                      ids[detail::ua_slot] = text_pool::intern(f.user_agent);
                      ids[detail::status_codes_slot] = t.status.of(std::string_view(f.status_code));
                  },
                  {view(f.method), view(f.user_agent), f.status_code, {}, {}});
    if (detail::panel_sink())  // the status is a plain text here: no copy unless asked for
        feed_panels(f.url, f.client_ip, f.status_code, f.user_agent, std::nullopt);
    return true;
}

// ---------------------------------------------------------------------------------------------
// HAProxy and IIS lines

bool parse_haproxy_access_web_log(const std::string& log_line, UrlTable& url_count) {
    detail::HaproxyFields f;
    if (!detail::haproxy_fields(log_line, f))
        return false;
    LineScratch& t = line_scratch();
    to_text(f.ip, t.ip);
    to_text(f.path, t.path);
    count_request(url_count, t.path, t.ip,
                  [&](auto& ids) {
                      ids[detail::methods_slot] = t.method.of(f.method);
                      ids[detail::status_codes_slot] = t.status.of(f.status_code);
                      ids[detail::sizes_slot] = field_id(f.size);
                      ids[detail::frontend_slot] = t.frontend.of(f.frontend);
                      ids[detail::backend_slot] = t.backend.of(f.backend);
                  },
                  {f.method.text, {}, f.status_code.text, f.size.text, {}});
    if (detail::panel_sink()) {
        PanelExtras extras;
        if (f.timers.present)
            extras.time_taken_ms = detail::haproxy_total_ms(f.timers.text);
        const OptText status = f.status_code.present ? OptText(f.status_code.text) : std::nullopt;
        const OptText size = f.size.present ? OptText(f.size.text) : std::nullopt;
        feed_panels(t.path, t.ip, status, std::nullopt, size, extras);
    }
    return true;
}

bool parse_iis_web_log(const std::string& log_line, UrlTable& url_count) {
    detail::IisFields f;
    if (!detail::iis_fields(log_line, f))
        return false;
    detail::count_iis_entry(f, url_count);
    return true;
}

void detail::count_iis_entry(const IisFields& f, UrlTable& url_count) {
    LineScratch& t = line_scratch();
    to_text(f.path, t.path);
    to_text(f.client_ip, t.ip);
    OptText& path = t.path;
    // W3C logs split the request target into cs-uri-stem and cs-uri-query; a pattern with a
    // "query" group gets the target back whole, so attacks in the query are scanned too.
    if (path && f.has_query && f.query.present && !f.query.text.empty() && f.query.text != "-") {
        *path += '?';
        path->append(f.query.text);
    }

    count_request(url_count, path, t.ip,
                  [&](auto& ids) {
                      ids[detail::methods_slot] = t.method.of(f.method);
                      ids[detail::status_codes_slot] = t.status.of(f.status_code);
                      ids[detail::ua_slot] = field_id(f.user_agent);
                  },
                  {f.method.text, f.user_agent.text, f.status_code.text, {}, {}});
    if (detail::panel_sink()) {
        PanelExtras extras;
        if (f.time_taken.present)
            extras.time_taken_ms = detail::whole_ms(f.time_taken.text);
        extras.protocol = f.version;
        extras.tls = f.tls;
        const OptText status = f.status_code.present ? OptText(f.status_code.text) : std::nullopt;
        const OptText agent = f.user_agent.present ? OptText(f.user_agent.text) : std::nullopt;
        feed_panels(path, t.ip, status, agent, std::nullopt, extras);
    }
}

}  // namespace vorlane::lumeno
