// SPDX-License-Identifier: Apache-2.0
#include "collab/corvane.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::corvane {
namespace {

constexpr const char* loopback_text = "本机";
constexpr const char* private_text = "内网";
constexpr const char* reserved_text = "保留地址";
constexpr const char* not_found_text = "未知";
constexpr const char* not_address_text = "无效地址";
constexpr std::size_t max_echoed_text = 128;  // bytes of a non-address echoed in its label

struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> b{};  // IPv4 in b[0..3]
};

std::optional<Address> parse_address(std::string_view s) {
    char buf[64];
    if (s.empty() || s.size() >= sizeof buf)
        return std::nullopt;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    Address a;
    if (inet_pton(AF_INET, buf, a.b.data()) == 1)
        return a;
    if (char* zone = std::strchr(buf, '%'))
        *zone = '\0';  // fe80::1%eth0
    if (inet_pton(AF_INET6, buf, a.b.data()) != 1)
        return std::nullopt;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b.data(), mapped, 12) == 0) {
        std::memmove(a.b.data(), a.b.data() + 12, 4);
        std::memset(a.b.data() + 4, 0, 12);
        return a;
    }
    a.v6 = true;
    return a;
}

// Ranges decided before any lookup: databases get them wrong (one widely used free database
// places 192.168.0.0/16 in Australia) and they say nothing about a place anyway.
const char* builtin_range(const Address& a) {
    if (!a.v6) {
        const std::uint32_t v = (std::uint32_t{a.b[0]} << 24) | (std::uint32_t{a.b[1]} << 16) |
                                (std::uint32_t{a.b[2]} << 8) | a.b[3];
        auto in = [v](std::uint32_t net, int bits) {
            return bits == 0 || (v >> (32 - bits)) == (net >> (32 - bits));
        };
        if (in(0x7F000000, 8))
            return loopback_text;
        if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16))
            return private_text;
        if (in(0x00000000, 8) || in(0x64400000, 10) || in(0xA9FE0000, 16) || in(0xC0000000, 24) ||
            in(0xC0000200, 24) || in(0xC0586300, 24) || in(0xC6120000, 15) || in(0xC6336400, 24) ||
            in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4))
            return reserved_text;
        return nullptr;
    }
    const auto& b = a.b;
    auto zero_upto = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (b[i])
                return false;
        return true;
    };
    if (zero_upto(15) && b[15] == 1)
        return loopback_text;  // ::1
    if ((b[0] & 0xFE) == 0xFC)
        return private_text;  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)
        return private_text;  // fec0::/10 site-local
    if (zero_upto(12))
        return reserved_text;  // ::, ::a.b.c.d
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return reserved_text;  // fe80::/10
    if (b[0] == 0xFF)
        return reserved_text;  // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8)
        return reserved_text;
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0)
        return reserved_text;  // 3fff::/20
    if (b[0] == 0x01 && b[1] == 0x00 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 &&
        b[6] == 0 && b[7] == 0)
        return reserved_text;  // 100::/64 discard
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 &&
        (b[3] == 0x02 || (b[3] & 0xF0) == 0x10 || (b[3] & 0xF0) == 0x20))
        return reserved_text;  // benchmarking, ORCHID
    return nullptr;
}

// Chinese country names from ICU, for databases that carry only ISO codes. Each is looked up
// the first time its code is met: a log meets a few dozen of the 676 codes, and ICU's look-up
// is the larger part of labelling a new client.
class CountryNames {
public:
    std::string name(std::size_t i, std::size_t j) {
        const std::size_t at = i * 26 + j;
        if (const std::string* known = names_[at].load(std::memory_order_acquire))
            return *known;
        const std::lock_guard lock(mutex_);
        if (!kept_[at].has_value()) {
            const char code[3] = {static_cast<char>('A' + i), static_cast<char>('A' + j), 0};
            icu::UnicodeString name;
            icu::Locale("", code).getDisplayCountry(icu::Locale("zh", "CN"), name);
            std::string utf8;
            name.toUTF8String(utf8);
            kept_[at] = utf8.empty() ? std::string(code) : std::move(utf8);
            names_[at].store(&*kept_[at], std::memory_order_release);
        }
        return *kept_[at];
    }

private:
    std::mutex mutex_;
    std::array<std::optional<std::string>, 26 * 26> kept_;  // written under the lock, once
    std::array<std::atomic<const std::string*>, 26 * 26> names_{};
};

std::string country_name(std::string_view code) {
    static CountryNames names;
    if (code.size() == 2) {
        const int i = std::toupper(static_cast<unsigned char>(code[0])) - 'A';
        const int j = std::toupper(static_cast<unsigned char>(code[1])) - 'A';
        if (i >= 0 && i < 26 && j >= 0 && j < 26)
            return names.name(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
    }
    return std::string(code);
}

template <class... Path>
std::string text_at(MMDB_entry_s& entry, Path... path) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(&entry, &data, path..., nullptr) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return {};
    return std::string(data.utf8_string, data.data_size);
}

template <class... Path>
std::string name_at(MMDB_entry_s& entry, Path... path) {
    std::string s = text_at(entry, path..., "names", "zh-CN");
    if (s.empty())
        s = text_at(entry, path..., "names", "en");
    return s;
}

// The location part of a label, from a GeoLite2-style record ({"country": {"iso_code",
// "names"}, "subdivisions": [...], "city": {...}}) or a flat one ({"country_code", "state1",
// "city"}).
std::string location_of(MMDB_entry_s& entry) {
    std::string country = text_at(entry, "country", "names", "zh-CN");
    if (country.empty()) {
        std::string code = text_at(entry, "country", "iso_code");
        if (code.empty())
            code = text_at(entry, "country_code");
        if (code.empty())
            code = text_at(entry, "registered_country", "iso_code");
        if (!code.empty())
            country = country_name(code);
    }
    if (country.empty())
        country = name_at(entry, "continent");
    std::string region = name_at(entry, "subdivisions", "0");
    if (region.empty())
        region = text_at(entry, "state1");
    std::string city = name_at(entry, "city");
    if (city.empty())
        city = text_at(entry, "city");
    std::string out = country;
    for (const std::string* part : {&region, &city}) {
        if (part->empty() || *part == country || (part == &city && *part == region))
            continue;
        if (!out.empty())
            out += ' ';
        out += *part;
    }
    return out;
}

bool has_location(MMDB_entry_s& entry) {
    MMDB_entry_data_s data;
    for (const char* key : {"country", "country_code", "city", "subdivisions", "registered_country",
                            "continent", "location", "state1"}) {
        if (MMDB_get_value(&entry, &data, key, nullptr) == MMDB_SUCCESS && data.has_data)
            return true;
    }
    return false;
}

std::atomic<std::uint64_t> next_locator_id{1};

}  // namespace

struct Locator::Impl {
    std::uint64_t id = next_locator_id++;
    std::string path;
    bool open = false;
    MMDB_s mmdb{};

    ~Impl() {
        if (open)
            MMDB_close(&mmdb);
    }

    // Refuses databases whose records carry no place (ASN, ISP, connection type): they would
    // label every client "未知". Looks at the first records of the search tree.
    void check_has_locations() {
        std::vector<std::uint32_t> stack{0};
        std::size_t visited = 0, records = 0;
        while (!stack.empty() && visited < 200000 && records < 64) {
            const std::uint32_t node_number = stack.back();
            stack.pop_back();
            ++visited;
            MMDB_search_node_s node;
            if (MMDB_read_node(&mmdb, node_number, &node) != MMDB_SUCCESS)
                throw ConfigError("geolocation database '" + path +
                                  "' is corrupt: its search tree cannot be read");
            const std::pair<std::uint8_t, MMDB_entry_s*> sides[] = {
                {node.right_record_type, &node.right_record_entry},
                {node.left_record_type, &node.left_record_entry}};
            const std::uint64_t next[] = {node.right_record, node.left_record};
            for (int i = 0; i < 2; ++i) {
                if (sides[i].first == MMDB_RECORD_TYPE_SEARCH_NODE) {
                    stack.push_back(static_cast<std::uint32_t>(next[i]));
                } else if (sides[i].first == MMDB_RECORD_TYPE_DATA) {
                    ++records;
                    if (has_location(*sides[i].second))
                        return;
                } else if (sides[i].first == MMDB_RECORD_TYPE_INVALID) {
                    throw ConfigError("geolocation database '" + path +
                                      "' is corrupt: its search tree points outside the file");
                }
            }
        }
        throw ConfigError(
            "geolocation database '" + path + "' (type \"" +
            std::string(mmdb.metadata.database_type ? mmdb.metadata.database_type : "") +
            "\") holds no country or city data; use a country or city database");
    }
};

Locator::Locator() : impl_(std::make_unique<Impl>()) {}

Locator::Locator(const std::string& database_path) : impl_(std::make_unique<Impl>()) {
    impl_->path = database_path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(database_path, ec))
        throw ConfigError(
            "geolocation database '" + database_path +
            (std::filesystem::exists(database_path, ec) ? "' is not a file" : "' does not exist"));
    const int status = MMDB_open(database_path.c_str(), MMDB_MODE_MMAP, &impl_->mmdb);
    if (status != MMDB_SUCCESS) {
        std::string why = MMDB_strerror(status);
        if (status == MMDB_IO_ERROR || status == MMDB_FILE_OPEN_ERROR)
            why += std::string(" (") + std::strerror(errno) + ")";
        if (status == MMDB_INVALID_METADATA_ERROR || status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR ||
            status == MMDB_INVALID_DATA_ERROR || status == MMDB_CORRUPT_SEARCH_TREE_ERROR)
            why = "not a readable MaxMind DB file: " + why;
        throw ConfigError("geolocation database '" + database_path + "': " + why);
    }
    impl_->open = true;
    impl_->check_has_locations();
}

Locator::~Locator() = default;
Locator::Locator(Locator&&) noexcept = default;
Locator& Locator::operator=(Locator&&) noexcept = default;

const std::string& Locator::database_path() const {
    return impl_->path;
}

std::string Locator::database_type() const {
    if (!impl_->open || !impl_->mmdb.metadata.database_type)
        return {};
    return impl_->mmdb.metadata.database_type;
}

std::string Locator::label(const OptText& ip) const {
    if (!ip)
        return unknown_label;
    const std::string text = text::trim(*ip);
    const auto address = parse_address(text);
    if (!address) {
        std::string echoed = text::utf8_lossy(text.substr(0, max_echoed_text));
        if (echoed.empty())
            return not_address_text;
        return echoed + " " + not_address_text;
    }
    std::string label = text;
    label += ' ';
    if (const char* range = builtin_range(*address))
        return label + range;
    if (!impl_->open)
        return label + not_found_text;

    sockaddr_storage ss{};
    if (address->v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        std::memcpy(&s6->sin6_addr, address->b.data(), 16);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        std::memcpy(&s4->sin_addr, address->b.data(), 4);
    }
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s r =
        MMDB_lookup_sockaddr(&impl_->mmdb, reinterpret_cast<const sockaddr*>(&ss), &error);
    if (error == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR)
        return label + not_found_text;
    if (error != MMDB_SUCCESS)
        throw Error("geolocation database '" + impl_->path + "': lookup of " + text +
                    " failed: " + MMDB_strerror(error));
    if (!r.found_entry)
        return label + not_found_text;

    // Many addresses share one record; decode each record once per thread.
    struct Cache {
        std::uint64_t locator = 0;
        std::unordered_map<std::uint32_t, std::string> by_offset;
    };
    thread_local Cache cache;
    if (cache.locator != impl_->id || cache.by_offset.size() > 100000) {
        cache.locator = impl_->id;
        cache.by_offset.clear();
    }
    auto it = cache.by_offset.find(r.entry.offset);
    if (it == cache.by_offset.end()) {
        std::string where = location_of(r.entry);
        it = cache.by_offset.emplace(r.entry.offset, where.empty() ? not_found_text : where).first;
    }
    return label + it->second;
}

namespace {

constexpr const char* default_name = "geo-whois-asn-country.mmdb";

std::mutex process_mutex;
std::atomic<const Locator*> process_locator{nullptr};

// Locators are never freed while the process runs: another thread may still be reading one.
void install(std::unique_ptr<Locator> l) {
    static std::vector<std::unique_ptr<Locator>> kept;
    process_locator.store(l.get(), std::memory_order_release);
    kept.push_back(std::move(l));
}

}  // namespace

std::vector<std::string> default_database_locations() {
    if (const char* dir = std::getenv("VORLANE_DATA_DIR"); dir && *dir)
        return {(std::filesystem::path(dir) / default_name).string()};
    std::vector<std::string> out;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        out.push_back((exe.parent_path().parent_path() / VORLANE_GEOIP_INSTALLED_DEFAULT).string());
    out.emplace_back(VORLANE_GEOIP_SOURCE_DEFAULT);
    return out;
}

namespace {

WarningSink& warning_sink() {
    static WarningSink s;
    return s;
}

// The innermost ThreadWarningSink of this thread, if any.
thread_local const WarningSink* thread_warning_sink = nullptr;

void warn(std::string_view line) {
    if (thread_warning_sink) {
        if (*thread_warning_sink)
            (*thread_warning_sink)(line);
        return;
    }
    if (const WarningSink& s = warning_sink()) {
        s(line);
        return;
    }
    // The one default route of this library's lines.
    std::cerr << line << '\n';
}

}  // namespace

void set_warning_sink(WarningSink sink) {
    warning_sink() = std::move(sink);
}

ThreadWarningSink::ThreadWarningSink(WarningSink sink)
    : sink_(std::move(sink)), previous_(thread_warning_sink) {
    thread_warning_sink = &sink_;
}

ThreadWarningSink::~ThreadWarningSink() {
    thread_warning_sink = previous_;
}

void initialise() {
    std::string warning;
    {
        std::lock_guard lock(process_mutex);
        if (process_locator.load(std::memory_order_acquire))
            return;
        if (const char* env = std::getenv("VORLANE_GEOIP_DB"); env && *env) {
            install(std::make_unique<Locator>(env));
            return;
        }
        const auto candidates = default_database_locations();
        for (const auto& path : candidates) {
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) {
                install(std::make_unique<Locator>(path));
                return;
            }
        }
        warning = "vorlane: warning: no geolocation database (looked for " + candidates.front() +
                  (candidates.size() > 1 ? " and elsewhere" : "") +
                  "; set VORLANE_GEOIP_DB or run scripts/setup.sh): clients outside private, "
                  "loopback and reserved ranges are labelled \"未知\"";
        install(std::make_unique<Locator>());
    }
    // Outside the lock: a sink may look an address up.
    warn(warning);
}

void initialise(const std::string& database_path) {
    auto l = std::make_unique<Locator>(database_path);
    std::lock_guard lock(process_mutex);
    install(std::move(l));
}

std::string Offline_IP_query(const OptText& ip) {
    const Locator* l = process_locator.load(std::memory_order_acquire);
    if (!l) {
        initialise();
        l = process_locator.load(std::memory_order_acquire);
    }
    return l->label(ip);
}

}  // namespace vorlane::corvane
