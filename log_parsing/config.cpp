// SPDX-License-Identifier: Apache-2.0
// The format catalogue: compiled patterns, config.yaml loading, module state and guessing.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <pcre2.h>
#include <yaml-cpp/yaml.h>

#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::lumeno {

// ---------------------------------------------------------------------------------------------
// Pattern

namespace {

// Bounds the effort of one match, so that a hostile line cannot make a pattern backtrack for
// ever; such a line counts as not matching.
constexpr std::uint32_t match_limit = 1'000'000;
constexpr std::uint32_t depth_limit = 10'000;
// A long line can overflow the JIT stack even on a linear pattern (a group repeated once per
// character or escape pushes a frame per repeat). The interpreter then matches it with its
// frames on the heap: the depth may grow with the line, the memory stays bounded.
constexpr std::size_t jit_stack_bytes = 8u << 20;
constexpr std::uint32_t heap_limit_kib = 256u << 10;

pcre2_code* code_of(const void* p) {
    return static_cast<pcre2_code*>(const_cast<void*>(p));
}

// Per-thread match state: a match context with the limits and a JIT stack, and match data
// large enough for the pattern at hand.
struct ThreadMatchState {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;

    ThreadMatchState() {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, match_limit);
        pcre2_set_depth_limit(context, depth_limit);
        pcre2_set_heap_limit(context, heap_limit_kib);
        jit_stack = pcre2_jit_stack_create(32 * 1024, jit_stack_bytes, nullptr);
        if (jit_stack)
            pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadMatchState() {
        if (data)
            pcre2_match_data_free(data);
        if (jit_stack)
            pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    pcre2_match_data* data_for(std::uint32_t needed) {
        if (needed > pairs) {
            if (data)
                pcre2_match_data_free(data);
            pairs = std::max<std::uint32_t>(needed, 32);
            data = pcre2_match_data_create(pairs, nullptr);
        }
        return data;
    }
};

ThreadMatchState& thread_match_state() {
    thread_local ThreadMatchState state;
    return state;
}

// Matches with JIT, and with the interpreter when JIT is unavailable or its stack overflows.
int run_match(const void* code, std::string_view subject, pcre2_match_data* data,
              ThreadMatchState& ts) {
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code_of(code), s, subject.size(), 0, 0, data, ts.context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
        const auto depth = static_cast<std::uint32_t>(
            std::clamp<std::size_t>(subject.size() + 64, depth_limit, UINT32_MAX));
        pcre2_set_depth_limit(ts.context, depth);
        rc = pcre2_match(code_of(code), s, subject.size(), 0, PCRE2_NO_JIT, data, ts.context);
        pcre2_set_depth_limit(ts.context, depth_limit);
    }
    return rc;
}

// Group number(s) of a name: [first, last] entries of the name table, empty when unknown.
bool name_entries(pcre2_code* code, std::string_view name, PCRE2_SPTR* first, PCRE2_SPTR* last,
                  int* entry_size) {
    char buf[128];
    if (name.size() >= sizeof buf)
        return false;
    name.copy(buf, name.size());
    buf[name.size()] = '\0';
    const int rc =
        pcre2_substring_nametable_scan(code, reinterpret_cast<PCRE2_SPTR>(buf), first, last);
    if (rc <= 0)
        return false;
    *entry_size = rc;
    return true;
}

}  // namespace

Pattern::Pattern(std::string source) : source_(std::move(source)) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Subjects are checked for valid UTF-8 and do not match when they are not. (JIT with
    // PCRE2_MATCH_INVALID_UTF mismatches \S after non-ASCII letters in PCRE2 10.42.)
    const std::uint32_t options = PCRE2_UTF | PCRE2_ANCHORED | PCRE2_DUPNAMES;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(),
                                     options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw ConfigError("pattern does not compile at offset " + std::to_string(offset) + ": " +
                          reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count_);
    code_ = code;
}

Pattern::~Pattern() {
    if (code_)
        pcre2_code_free(code_of(code_));
}

bool Pattern::matches(std::string_view subject) const {
    auto& ts = thread_match_state();
    pcre2_match_data* data = ts.data_for(capture_count_ + 1);
    return run_match(code_, subject, data, ts) >= 0;
}

bool Pattern::match(std::string_view subject, MatchResult& out) const {
    auto& ts = thread_match_state();
    const std::uint32_t pairs = capture_count_ + 1;
    pcre2_match_data* data = ts.data_for(pairs);
    const int rc = run_match(code_, subject, data, ts);
    if (rc == PCRE2_ERROR_MATCHLIMIT)
        throw ParseError("the pattern '" + source_ + "' hit its match limit on a line of " +
                         std::to_string(subject.size()) + " bytes");
    if (rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY)
        throw LimitError("a line of " + std::to_string(subject.size()) +
                         " bytes needs more memory than a match may take (" +
                         std::to_string(heap_limit_kib >> 10) + " MiB) in the pattern '" + source_ +
                         "'");
    if (rc < 0)
        return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    out.pattern_ = this;
    out.subject_ = subject;
    out.ovector_.assign(ov, ov + 2 * pairs);
    return true;
}

bool Pattern::has_group(std::string_view name) const {
    PCRE2_SPTR first, last;
    int size;
    return name_entries(code_of(code_), name, &first, &last, &size);
}

bool MatchResult::has_group(std::string_view name) const {
    return pattern_ && pattern_->has_group(name);
}

OptText MatchResult::group(std::string_view name) const {
    OptText out;
    group_into(name, out);
    return out;
}

void MatchResult::group_into(std::string_view name, OptText& out) const {
    PCRE2_SPTR first, last;
    int size;
    if (!pattern_ || !name_entries(code_of(pattern_->code_), name, &first, &last, &size))
        throw ConfigError("pattern has no group named '" + std::string(name) +
                          "': " + (pattern_ ? pattern_->source() : std::string()));
    // With duplicate names the first group that took part wins.
    for (PCRE2_SPTR entry = first; entry <= last; entry += size) {
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        if (2 * number + 1 >= ovector_.size())
            continue;
        const std::size_t begin = ovector_[2 * number], end = ovector_[2 * number + 1];
        if (begin == PCRE2_UNSET)
            continue;
        if (!out)
            out.emplace();
        out->assign(subject_.data() + begin, end - begin);
        return;
    }
    out.reset();
}

GroupRef Pattern::group_ref(std::string_view name) const {
    GroupRef ref;
    ref.name_ = std::string(name);
    PCRE2_SPTR first, last;
    int size;
    if (name_entries(code_of(code_), name, &first, &last, &size))
        for (PCRE2_SPTR entry = first; entry <= last; entry += size)
            ref.numbers_.push_back((static_cast<std::uint32_t>(entry[0]) << 8) | entry[1]);
    return ref;
}

bool MatchResult::group_view(const GroupRef& group, std::string_view& out) const {
    if (!pattern_ || !group.known())
        throw ConfigError("pattern has no group named '" + group.name() +
                          "': " + (pattern_ ? pattern_->source() : std::string()));
    for (const std::uint32_t number : group.numbers_) {
        if (2 * static_cast<std::size_t>(number) + 1 >= ovector_.size())
            continue;
        const std::size_t begin = ovector_[2 * number], end = ovector_[2 * number + 1];
        if (begin == PCRE2_UNSET)
            continue;
        out = subject_.substr(begin, end - begin);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration

namespace {

// A plain YAML scalar that a YAML reader resolves to null, a boolean or a number is no text.
bool is_text(const YAML::Node& node) {
    if (!node.IsScalar())
        return false;
    if (node.Tag() != "?")
        return true;  // quoted or explicitly tagged
    static const std::regex non_text(
        R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0x[0-9a-fA-F]+|0o[0-7]+|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return !std::regex_match(node.Scalar(), non_text);
}

std::string line_of(const YAML::Node& node) {
    const auto mark = node.Mark();
    return mark.line >= 0 ? ":" + std::to_string(mark.line + 1) : std::string();
}

PatternPtr compile_entry(const std::string& path, const YAML::Node& node,
                         const std::string& where) {
    if (!is_text(node))
        throw ConfigError(path + line_of(node) + ": " + where + ": the pattern is not text");
    try {
        return std::make_shared<const Pattern>(node.Scalar());
    } catch (const ConfigError& e) {
        throw ConfigError(path + line_of(node) + ": " + where + ": " + e.what());
    }
}

// The place of a JSON field's name in json_field_names; its size for a name of no field.
std::size_t json_field_index(const std::string& field) {
    for (std::size_t i = 0; i < json_field_names.size(); ++i)
        if (field == json_field_names[i])
            return i;
    return json_field_names.size();
}

JsonFieldMap read_json_fields(const std::string& path, const YAML::Node& node,
                              const std::string& where) {
    if (!node.IsMap())
        throw ConfigError(path + line_of(node) + ": " + where + ": \"fields\" is not a mapping");
    JsonFieldMap map;
    for (const auto& item : node) {
        const std::string field = item.first.as<std::string>();
        const std::size_t index = json_field_index(field);
        if (index == json_field_names.size())
            throw ConfigError(path + line_of(item.first) + ": " + where + ": unknown field '" +
                              field + "' (known: url, client_ip, method, status_code, user_agent)");
        if (!is_text(item.second) || item.second.Scalar().empty())
            throw ConfigError(path + line_of(item.second) + ": " + where + ": field '" + field +
                              "' must name a key or a dotted path");
        map.source[index] = item.second.Scalar();
    }
    return map;
}

// "json_field_keys": field -> a key or a list of keys, tried in the order written.
std::array<std::vector<std::string>, 5> read_json_field_keys(const std::string& path,
                                                             const YAML::Node& node) {
    if (!node.IsMap())
        throw ConfigError(path + line_of(node) + ": \"json_field_keys\" is not a mapping");
    std::array<std::vector<std::string>, 5> keys;
    for (const auto& item : node) {
        const std::string field = item.first.as<std::string>();
        const std::size_t index = json_field_index(field);
        if (index == json_field_names.size())
            throw ConfigError(path + line_of(item.first) + ": json_field_keys: unknown field '" +
                              field + "' (known: url, client_ip, method, status_code, user_agent)");
        const auto add = [&](const YAML::Node& key) {
            if (!is_text(key) || key.Scalar().empty())
                throw ConfigError(path + line_of(key) + ": json_field_keys: '" + field +
                                  "' must list keys or dotted paths");
            keys[index].push_back(key.Scalar());
        };
        if (item.second.IsSequence()) {
            for (const auto& key : item.second)
                add(key);
        } else if (!item.second.IsNull()) {
            add(item.second);
        }
    }
    return keys;
}

}  // namespace

const ParserEntry* Config::parser(const std::string& name) const {
    auto it = parsers.find(name);
    return it == parsers.end() ? nullptr : &it->second;
}

Config load_config(const std::string& config_path) {
    std::ifstream in(config_path, std::ios::binary);
    if (!in)
        throw IoError("cannot open '" + config_path + "'");
    std::ostringstream buf;
    buf << in.rdbuf();
    in.close();
    const std::string content = buf.str();
    if (!text::is_valid_utf8(content)) {
        // Name the first line that does not decode.
        std::size_t line = 1, start = 0;
        while (true) {
            const std::size_t nl = content.find('\n', start);
            const std::string_view l(content.data() + start,
                                     (nl == std::string::npos ? content.size() : nl) - start);
            if (!text::is_valid_utf8(l))
                break;
            if (nl == std::string::npos)
                break;
            start = nl + 1;
            ++line;
        }
        throw DecodeError(config_path + ":" + std::to_string(line) + ": not valid UTF-8");
    }

    YAML::Node doc;
    try {
        doc = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        throw ConfigError(config_path + ":" + std::to_string(e.mark.line + 1) +
                          ": not valid YAML: " + e.msg);
    }
    if (!doc.IsMap())
        throw ConfigError(config_path + ": the top level is not a mapping");

    Config config;
    config.path = config_path;
    try {
        for (const auto& item : doc)
            config.keys.push_back(item.first.as<std::string>());

        if (const YAML::Node formats = doc["log_formats"]; formats && !formats.IsNull()) {
            if (!formats.IsMap())
                throw ConfigError(config_path + line_of(formats) +
                                  ": \"log_formats\" is not a mapping");
            for (const auto& item : formats) {
                const std::string name = item.first.as<std::string>();
                config.compiled_log_formats[name] =
                    compile_entry(config_path, item.second, "log_formats: '" + name + "'");
            }
        }
        if (const YAML::Node keys = doc["json_field_keys"]; keys && !keys.IsNull())
            config.json_field_keys = read_json_field_keys(config_path, keys);
        if (const YAML::Node parsers = doc["parsers"]; parsers && !parsers.IsNull()) {
            if (!parsers.IsMap())
                throw ConfigError(config_path + line_of(parsers) +
                                  ": \"parsers\" is not a mapping");
            for (const auto& item : parsers) {
                const std::string name = item.first.as<std::string>();
                const std::string where = "parsers: '" + name + "'";
                ParserEntry entry;
                // yaml-cpp nodes are references: reset() rebinds, = would overwrite the entry.
                YAML::Node pattern;
                pattern.reset(item.second);
                if (item.second.IsMap()) {
                    const YAML::Node given = item.second["pattern"];
                    if (!given.IsDefined())
                        throw ConfigError(config_path + line_of(item.second) + ": " + where +
                                          ": no \"pattern\"");
                    pattern.reset(given);
                    if (const YAML::Node fields = item.second["fields"])
                        entry.fields = read_json_fields(config_path, fields, where);
                }
                entry.compiled_pattern = compile_entry(config_path, pattern, where);
                entry.pattern = pattern.Scalar();
                config.parsers[name] = std::move(entry);
            }
        }
    } catch (const YAML::Exception& e) {
        throw ConfigError(config_path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    return config;
}

std::string default_config_path() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_regular_file("config.yaml", ec))
        return "config.yaml";
    if (const char* env = std::getenv("VORLANE_CONFIG"); env && *env)
        return env;
    // An installed program finds the default beside itself, wherever the prefix is.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = exe.parent_path().parent_path() / "share" / "vorlane" / "config.yaml";
        if (fs::is_regular_file(beside, ec))
            return beside.string();
    }
    for (const char* shipped : {LUMENO_INSTALLED_CONFIG, LUMENO_SOURCE_CONFIG})
        if (fs::is_regular_file(shipped, ec))
            return shipped;
    return "config.yaml";  // missing: the error names the file the program looked for
}

// ---------------------------------------------------------------------------------------------
// Module state

IpCache::Stripe& IpCache::stripe(const OptText& ip) const {
    const std::uint64_t h = ip ? text_pool::hash(*ip) : 0;
    return stripes_[(h >> 32) % stripe_count];
}

std::optional<std::string> IpCache::find(const OptText& ip) const {
    Stripe& s = stripe(ip);
    std::lock_guard lock(s.mutex);
    auto it = s.labels.find(ip);
    if (it == s.labels.end())
        return std::nullopt;
    return it->second;
}

namespace {

std::atomic<std::uint64_t> ip_cache_ids{1};

// A thread's recent answers, one slot per address hash; owner 0 is an empty slot.
struct RecentLabel {
    std::uint64_t owner = 0;
    OptText ip;
    std::string label;
    std::uint32_t label_id = text_pool::no_id;  // interned on first use by find_id
};
constexpr std::size_t recent_labels = 4096;

// Two slots per address hash, so that two busy addresses of one hash do not evict each other:
// the slot that holds `ip`, else the one to fill.
RecentLabel& recent_slot(const OptText& ip, std::uint64_t owner) {
    [[gnu::tls_model("initial-exec")]] thread_local std::vector<RecentLabel> recent(recent_labels);
    const std::uint64_t h = ip ? text_pool::hash(*ip) : 0;
    RecentLabel& a = recent[h & (recent_labels - 2)];
    RecentLabel& b = recent[(h & (recent_labels - 2)) + 1];
    if (a.owner == owner && a.ip == ip)
        return a;
    if (b.owner == owner && b.ip == ip)
        return b;
    return a.owner != owner ? a : (b.owner != owner ? b : ((h >> 32) & 1 ? a : b));
}

}  // namespace

IpCache::IpCache()
    : stripes_(std::make_unique<Stripe[]>(stripe_count)), id_(ip_cache_ids.fetch_add(1)) {}

bool IpCache::find_into(const OptText& ip, std::string& out) const {
    RecentLabel& slot = recent_slot(ip, id_);
    if (slot.owner == id_ && slot.ip == ip) {
        out.assign(slot.label);
        return true;
    }
    {
        Stripe& s = stripe(ip);
        std::lock_guard lock(s.mutex);
        auto it = s.labels.find(ip);
        if (it == s.labels.end())
            return false;
        out.assign(it->second);
    }
    slot.owner = id_;
    slot.ip = ip;
    slot.label = out;
    slot.label_id = text_pool::no_id;
    return true;
}

std::uint32_t IpCache::find_id(const OptText& ip) const {
    RecentLabel* slot = &recent_slot(ip, id_);
    if (slot->owner != id_ || slot->ip != ip) {
        std::string label;
        if (!find_into(ip, label))
            return text_pool::no_id;
        slot = &recent_slot(ip, id_);
    }
    if (slot->label_id == text_pool::no_id)
        slot->label_id = text_pool::intern(slot->label);
    return slot->label_id;
}

void IpCache::store(const OptText& ip, const std::string& label) {
    Stripe& s = stripe(ip);
    std::lock_guard lock(s.mutex);
    s.labels.emplace(ip, label);
}

std::size_t IpCache::size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < stripe_count; ++i) {
        std::lock_guard lock(stripes_[i].mutex);
        n += stripes_[i].labels.size();
    }
    return n;
}

namespace {

std::mutex init_mutex;
std::atomic<ModuleState*> module_state{nullptr};

void create_state(const std::string& config_path) {
    std::lock_guard lock(init_mutex);
    if (module_state.load(std::memory_order_acquire))
        return;
    // The configuration is read beside the scanner's build, both on every run's critical path;
    // a failure of the scanner is the one reported when both fail.
    std::optional<Config> config;
    std::exception_ptr config_error;
    std::thread reader([&] {
        try {
            config.emplace(load_config(config_path));
        } catch (...) {
            config_error = std::current_exception();
        }
    });
    std::optional<sentrel::SecurityScanner> built;
    std::exception_ptr scanner_error;
    try {
        built.emplace();
    } catch (...) {
        scanner_error = std::current_exception();
    }
    reader.join();
    if (scanner_error)
        std::rethrow_exception(scanner_error);
    if (config_error)
        std::rethrow_exception(config_error);
    sentrel::SecurityScanner& scanner = *built;
    // Kept for the life of the process, like a library's globals.
    auto* state = new ModuleState{std::move(scanner), std::move(*config), {}};
    module_state.store(state, std::memory_order_release);
}

}  // namespace

void initialise() {
    if (module_state.load(std::memory_order_acquire))
        return;
    create_state(default_config_path());
}

void initialise(const std::string& config_path) {
    if (module_state.load(std::memory_order_acquire))
        return;
    create_state(config_path);
}

const ModuleState& state() {
    ModuleState* s = module_state.load(std::memory_order_acquire);
    if (!s) {
        initialise();
        s = module_state.load(std::memory_order_acquire);
    }
    return *s;
}

// ---------------------------------------------------------------------------------------------
// Guessing

namespace {

// Drops the bytes that do not decode as UTF-8.
std::string drop_invalid_utf8(std::string_view s) {
    if (text::is_valid_utf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len && i + len <= s.size() && text::is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string guess_log_format(const std::string& file_path, int max_lines) {
    return guess_log_format(file_path, max_lines, state().CONFIG);
}

std::string guess_log_format(const std::string& file_path, int max_lines, const Config& config) {
    std::vector<std::string> read;
    {
        detail::LineReader reader(file_path);
        std::string_view raw;
        for (int n = 0; n < max_lines && reader.next(raw); ++n)
            read.emplace_back(raw);
    }
    return guess_log_format_of_lines({read.begin(), read.end()}, config, file_path);
}

std::string guess_log_format_of_lines(const std::vector<std::string_view>& lines,
                                      const Config& config, const std::string& name) {
    std::vector<std::string> kept;
    for (const std::string_view raw : lines) {
        std::string line = detail::normalise_line(drop_invalid_utf8(raw));
        if (!line.empty())
            kept.push_back(std::move(line));
    }
    if (kept.empty())
        return "unknown";
    if (config.compiled_log_formats.empty())
        throw Error(config.path +
                    ": the format catalogue (\"log_formats\") is empty: cannot guess '" + name +
                    "'");
    std::vector<std::size_t> counts(config.compiled_log_formats.size(), 0);
    for (const auto& line : kept) {
        std::size_t i = 0;
        for (const auto& [format, pattern] : config.compiled_log_formats) {
            if (pattern->matches(line))
                ++counts[i];
            ++i;
        }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best])
            best = i;  // strictly greater: ties keep the earlier one
    if (2 * counts[best] < kept.size())
        return "unknown";
    return (config.compiled_log_formats.begin() + static_cast<std::ptrdiff_t>(best))->first;
}

}  // namespace vorlane::lumeno
