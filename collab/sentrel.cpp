// SPDX-License-Identifier: Apache-2.0
#include "collab/sentrel.h"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <hs/hs.h>
#include <pcre2.h>

#include "collab/sentrel_body.h"
#include "collab/sentrel_normalise.h"
#include "collab/sentrel_rules.h"
#include "model/error.h"

namespace vorlane::sentrel {
namespace detail {
extern const char default_rules_yaml[];
// The built-in rules as serialised Vectorscan databases, made by the build (sentrel-precompile).
extern const char* const default_decoded_db;
extern const std::size_t default_decoded_db_size;
extern const char* const default_raw_db;
extern const std::size_t default_raw_db_size;
}  // namespace detail

namespace {

constexpr const char* builtin_source = "<built-in rules>";

using detail::HsDatabase;
using detail::Rule;
using detail::severity_rank;

struct PcreDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// What a rule file compiles to; shared by every scanner built from the same rule text.
struct Compiled {
    std::uint64_t id = 0;
    std::vector<Rule> rules;
    std::vector<std::string> types;                               // in first-appearance order
    std::map<std::string, std::string> type_labels;               // rule type -> Chinese name
    std::vector<std::unique_ptr<pcre2_code, PcreDeleter>> regex;  // per rule, for the span
    // Per rule: its pattern is JIT-compiled before its first match, not at load, since most
    // rules never match a given input and start-up is on every run's critical path.
    std::unique_ptr<std::once_flag[]> jitted;
    std::vector<int> hit_group;  // per rule: the group named "hit" that marks the finding, or 0
    HsDatabase decoded_db, raw_db;
};

std::atomic<std::uint64_t> next_compiled_id{1};

// Capture groups read back per match. A rule may name one group "hit" to report only that
// part of its match (the rest is context that anchors it, such as "the path before the query").
constexpr int max_groups = 16;

std::shared_ptr<const Compiled> compile(const std::string& text, const std::string& source) {
    auto c = std::make_shared<Compiled>();
    c->rules = detail::parse_rules(text, source, c->type_labels);
    for (const auto& r : c->rules) {
        if (c->types.size() <= r.type_order)
            c->types.push_back(r.type);
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* re =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern.data()), r.pattern.size(),
                          PCRE2_CASELESS | PCRE2_DOTALL, &code, &offset, nullptr);
        if (!re) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(code, buf, sizeof buf);
            throw ConfigError(detail::rule_where(source, r) + ": pattern '" + r.pattern +
                              "': " + reinterpret_cast<const char*>(buf) + " at offset " +
                              std::to_string(offset));
        }
        c->regex.emplace_back(re);
        const int group = pcre2_substring_number_from_name(re, reinterpret_cast<PCRE2_SPTR>("hit"));
        if (group >= max_groups)
            throw ConfigError(detail::rule_where(source, r) + ": pattern '" + r.pattern +
                              "': the group named 'hit' must be one of the first " +
                              std::to_string(max_groups - 1) + " groups");
        c->hit_group.push_back(group > 0 ? group : 0);
    }
    c->jitted = std::make_unique<std::once_flag[]>(c->rules.size());
    // The built-in rules were compiled by the build; a library from another Vectorscan build or
    // CPU that cannot load them compiles them again.
    bool loaded = false;
    if (text == detail::default_rules_yaml) {
        hs_database_t* decoded = nullptr;
        hs_database_t* raw = nullptr;
        loaded = hs_deserialize_database(detail::default_decoded_db,
                                         detail::default_decoded_db_size, &decoded) == HS_SUCCESS;
        c->decoded_db.reset(decoded);
        if (loaded && detail::default_raw_db_size > 0) {
            loaded = hs_deserialize_database(detail::default_raw_db, detail::default_raw_db_size,
                                             &raw) == HS_SUCCESS;
            c->raw_db.reset(raw);
        }
    }
    if (!loaded) {
        c->decoded_db = detail::compile_hs(c->rules, false, source);
        c->raw_db = detail::compile_hs(c->rules, true, source);
    }
    c->id = next_compiled_id++;
    return c;
}

// The capture and the log library each build a scanner at load time from the same rules:
// compile once per rule text.
std::shared_ptr<const Compiled> compiled_for(const std::string& text, const std::string& source) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<const Compiled>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(text); it != cache.end())
        if (auto c = it->second.lock())
            return c;
    auto c = compile(text, source);
    cache[text] = c;
    return c;
}

std::string read_rule_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("rule file '" + path + "' cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        throw ConfigError("rule file '" + path + "' cannot be read");
    return ss.str();
}

// Vectorscan needs scratch space per thread; one scratch grows to fit every database.
struct ThreadScratch {
    hs_scratch_t* scratch = nullptr;
    std::vector<std::uint64_t> fitted;
    pcre2_match_data* match = nullptr;
    detail::Normalised norm;
    ~ThreadScratch() {
        if (scratch)
            hs_free_scratch(scratch);
        if (match)
            pcre2_match_data_free(match);
    }
};

ThreadScratch& thread_scratch(const Compiled& c) {
    thread_local ThreadScratch t;
    if (std::find(t.fitted.begin(), t.fitted.end(), c.id) == t.fitted.end()) {
        for (const hs_database_t* db : {c.decoded_db.get(), c.raw_db.get()}) {
            if (db && hs_alloc_scratch(db, &t.scratch) != HS_SUCCESS)
                throw Error("sentrel: cannot allocate scanner scratch space");
        }
        t.fitted.push_back(c.id);
        if (!t.match)
            t.match = pcre2_match_data_create(max_groups, nullptr);
    }
    return t;
}

struct Hit {
    unsigned rule;
    int variant;  // 0 decoded, 1 uncommented, 2 raw
    unsigned long long to;
};

int on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
    auto* p = static_cast<std::pair<std::vector<Hit>*, int>*>(ctx);
    p->first->push_back({id, p->second, to});
    return 0;
}

// Cuts at a UTF-8 character boundary at or before `i`.
// At most three steps: a UTF-8 character has at most three continuation bytes, and text that
// is not UTF-8 must not send the search far.
std::size_t boundary_before(std::string_view s, std::size_t i) {
    for (int k = 0;
         k < 3 && i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k)
        --i;
    return i;
}
std::size_t boundary_after(std::string_view s, std::size_t i) {
    for (int k = 0; k < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k)
        ++i;
    return i;
}

constexpr std::size_t max_matched = 200;   // bytes of the original shown as "matched"
constexpr std::size_t context_bytes = 40;  // bytes of the original either side of a match

}  // namespace

struct SecurityScanner::Impl {
    std::shared_ptr<const Compiled> compiled;
    std::string source;
};

SecurityScanner::SecurityScanner() : impl_(std::make_unique<Impl>()) {
    const char* env = std::getenv("VORLANE_RULES");
    if (env && *env) {
        impl_->source = env;
        impl_->compiled = compiled_for(read_rule_file(env), env);
    } else {
        impl_->source = builtin_source;
        impl_->compiled = compiled_for(detail::default_rules_yaml, builtin_source);
    }
}

SecurityScanner::SecurityScanner(const std::string& rules_path) : impl_(std::make_unique<Impl>()) {
    impl_->source = rules_path;
    impl_->compiled = compiled_for(read_rule_file(rules_path), rules_path);
}

SecurityScanner::~SecurityScanner() = default;
SecurityScanner::SecurityScanner(SecurityScanner&&) noexcept = default;
SecurityScanner& SecurityScanner::operator=(SecurityScanner&&) noexcept = default;

std::size_t SecurityScanner::rule_count() const {
    return impl_->compiled->rules.size();
}
const std::string& SecurityScanner::rule_source() const {
    return impl_->source;
}

namespace {

ScanResult scan_text(const Compiled& c, std::string_view original) {
    ScanResult result;
    ThreadScratch& t = thread_scratch(c);
    detail::normalise(original, t.norm);

    std::vector<Hit> hits;
    auto scan = [&](const hs_database_t* db, std::string_view text, int variant) {
        if (!db)
            return;
        std::pair<std::vector<Hit>*, int> ctx{&hits, variant};
        const auto rc = hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, t.scratch,
                                on_match, &ctx);
        if (rc != HS_SUCCESS)
            throw Error("sentrel: scan failed (Vectorscan error " + std::to_string(rc) + ")");
    };
    if (original.size() > 0xFFFFFFFFu)
        throw Error("sentrel: request target too long to scan");
    scan(c.decoded_db.get(), t.norm.decoded_is_original ? original : t.norm.decoded.text, 0);
    if (t.norm.has_uncommented)
        scan(c.decoded_db.get(), t.norm.uncommented.text, 1);
    if (c.raw_db && t.norm.raw_worthy)
        scan(c.raw_db.get(), original, 2);
    if (hits.empty())
        return result;

    std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        const Rule &ra = c.rules[a.rule], &rb = c.rules[b.rule];
        if (ra.type_order != rb.type_order)
            return ra.type_order < rb.type_order;
        if (a.rule != b.rule)
            return a.rule < b.rule;
        return a.variant < b.variant;
    });
    unsigned last = ~0u;
    for (const Hit& h : hits) {
        if (h.rule == last)
            continue;  // one finding per rule
        last = h.rule;
        const Rule& r = c.rules[h.rule];
        const detail::Variant* v = nullptr;
        std::string_view text = original;
        if (h.variant == 0 && !t.norm.decoded_is_original)
            v = &t.norm.decoded;
        if (h.variant == 1)
            v = &t.norm.uncommented;
        if (v)
            text = v->text;

        std::size_t b = h.to, e = h.to;
        pcre2_code* re = c.regex[h.rule].get();
        // Without JIT the interpreter still works.
        std::call_once(c.jitted[h.rule], [re] { pcre2_jit_compile(re, PCRE2_JIT_COMPLETE); });
        const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                   t.match, nullptr);
        if (rc >= 0) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(t.match);
            const auto g = static_cast<std::size_t>(c.hit_group[h.rule]);
            const bool use_group =
                g > 0 && (rc == 0 || static_cast<std::size_t>(rc) > g) && ov[2 * g] != PCRE2_UNSET;
            b = use_group ? ov[2 * g] : ov[0];
            e = std::max(b, use_group ? ov[2 * g + 1] : ov[1]);
        }
        detail::Span span{b, e};
        if (v)
            span = detail::original_span(*v, b, e, original.size());

        // Whole UTF-8 characters only: a byte-wise pattern may start or end inside one.
        const std::size_t begin = boundary_before(original, span.begin);
        const std::size_t end = std::max(begin, boundary_after(original, span.end));
        std::size_t cut = end;
        if (end - begin > max_matched) {
            cut = boundary_before(original, begin + max_matched);
            if (cut <= begin)
                cut = boundary_after(original, begin + max_matched);
        }
        ScanMatch m;
        m.rule_name = r.name;
        m.matched.assign(original.substr(begin, cut - begin));
        if (cut < end)
            m.matched += "…";
        const std::size_t cb =
            boundary_before(original, begin > context_bytes ? begin - context_bytes : 0);
        const std::size_t ce =
            boundary_after(original, std::min(original.size(), cut + context_bytes));
        m.context.assign(original.substr(cb, ce - cb));
        m.position = std::to_string(begin);
        m.severity = r.severity;
        detail::Trail trail;
        if (h.variant == 0)
            trail = t.norm.trail;
        else if (h.variant == 1)
            trail = {static_cast<std::uint16_t>(t.norm.trail.steps | detail::step_comment),
                     t.norm.trail.percent_rounds};
        m.decoding = detail::trail_text(trail);
        result[r.type].push_back(std::move(m));
    }
    return result;
}

}  // namespace

ScanResult SecurityScanner::scan_url(const OptText& target) const {
    if (!target)
        return {};
    return scan_text(*impl_->compiled, *target);
}

BodyScan SecurityScanner::scan_body(std::string_view content_type, std::string_view body,
                                    std::size_t full_size) const {
    BodyScan out;
    out.size = std::max(full_size, body.size());
    if (body.empty())
        return out;
    std::string note;
    if (out.size > max_body_scan_bytes) {
        body = body.substr(0, max_body_scan_bytes);
        note = "scanned the first " + std::to_string(max_body_scan_bytes) + " of " +
               std::to_string(out.size) + " bytes";
    }
    detail::BodyPieces pieces = detail::body_pieces(content_type, body);
    out.read_as = std::move(pieces.read_as);
    const Compiled& c = *impl_->compiled;
    bool full = false;
    for (detail::BodyPiece& p : pieces.pieces) {
        ScanResult found = scan_text(c, p.text);
        for (auto it = found.begin(); it != found.end(); ++it) {
            const std::string& type = it->first;
            for (ScanMatch& m : it.value()) {
                if (out.findings.size() == max_body_findings) {
                    full = true;
                    break;
                }
                if (!p.step.empty())
                    m.decoding = m.decoding == "as received" ? p.step : p.step + " → " + m.decoding;
                out.findings.push_back({p.part, type, std::move(m)});
            }
        }
        if (full)
            break;
    }
    if (full)
        note += std::string(note.empty() ? "" : "; ") + "the first " +
                std::to_string(max_body_findings) + " findings kept";
    out.note = std::move(note);
    return out;
}

ScanSummary SecurityScanner::summarise(const ScanResult& result) const {
    std::size_t total = 0;
    for (const auto& [type, matches] : result)
        total += matches.size();
    if (total == 0)
        return ScanSummary();
    const Compiled& c = *impl_->compiled;
    std::string parts;
    int best = -1;
    std::string best_text;
    for (const auto& [type, matches] : result) {
        if (matches.empty())
            continue;
        const auto it = c.type_labels.find(type);
        if (!parts.empty())
            parts += "，";
        parts += (it != c.type_labels.end() ? it->second : type) + " " +
                 std::to_string(matches.size()) + " 处";
        for (const auto& m : matches) {
            const int rank = severity_rank(m.severity);
            if (best_text.empty() || rank > best) {
                best = rank;
                best_text = rank >= 0 ? detail::severity_chinese(rank) : m.severity;
            }
        }
    }
    return ScanSummary::findings("检测到安全威胁 " + std::to_string(total) + " 处：" + parts +
                                 "；最高危险等级：" + best_text);
}

std::string SecurityScanner::pretty_print_results(const ScanResult& result) const {
    return summarise(result).key();
}

}  // namespace vorlane::sentrel
