// SPDX-License-Identifier: Apache-2.0
// The insight panels fed from parsed access lines: times with their offsets applied, user
// agents sorted into browsers, systems and crawlers, referrer hosts.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "log_parsing/panel_feed.h"
#include "model/error.h"

namespace vorlane::lumeno::detail {

namespace {

[[gnu::tls_model("initial-exec")]] thread_local Panels* sink = nullptr;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int month_of(std::string_view name) {
    static constexpr std::array<const char*, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3)
        return 0;
    char lower[3];
    for (int i = 0; i < 3; ++i)
        lower[i] = static_cast<char>(name[i] | 0x20);
    for (std::size_t i = 0; i < months.size(); ++i)
        if (std::memcmp(lower, months[i], 3) == 0)
            return static_cast<int>(i) + 1;
    return 0;
}

// "+hhmm", "+hh:mm", "+hh" or "Z" at `at` (the rest of the text): seconds east of UTC.
bool offset_at(std::string_view s, std::size_t at, std::int64_t& out) {
    const std::string_view rest = s.substr(std::min(at, s.size()));
    if (rest.empty()) {
        out = 0;  // no offset: UTC
        return true;
    }
    if (rest == "Z" || rest == "z") {
        out = 0;
        return true;
    }
    if (rest[0] != '+' && rest[0] != '-')
        return false;
    int h = 0, m = 0;
    if (!digits(rest, 1, 2, h))
        return false;
    const bool minutes = rest.size() == 3 || (rest.size() == 5 && digits(rest, 3, 2, m)) ||
                         (rest.size() == 6 && rest[3] == ':' && digits(rest, 4, 2, m));
    if (!minutes)
        return false;
    if (h > 23 || m > 59)
        return false;
    out = (h * 3600 + m * 60) * (rest[0] == '-' ? -1 : 1);
    return true;
}

bool valid_clock(int mo, int d, int h, int mi, int sec) {
    return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && sec <= 60;
}

// A few bytes of a user agent as lower case, for case-blind searches.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c | 0x20);
    return out;
}

bool has(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Crawlers and tools by a distinctive part of their agent (lower case), first match wins.
// Search engines, then archives and SEO tools, then AI crawlers, then scripted clients.
struct Known {
    const char* needle;
    const char* name;
};
constexpr Known known_crawlers[] = {
    {"googlebot", "Googlebot"},
    {"adsbot-google", "Googlebot"},
    {"mediapartners-google", "Googlebot"},
    {"bingbot", "Bingbot"},
    {"bingpreview", "Bingbot"},
    {"yandexbot", "YandexBot"},
    {"baiduspider", "Baiduspider"},
    {"duckduckbot", "DuckDuckBot"},
    {"applebot", "Applebot"},
    {"sogou", "Sogou"},
    {"360spider", "360Spider"},
    {"yisouspider", "YisouSpider"},
    {"petalbot", "PetalBot"},
    {"seznambot", "SeznamBot"},
    {"facebookexternalhit", "Facebook"},
    {"twitterbot", "Twitterbot"},
    {"linkedinbot", "LinkedInBot"},
    {"slackbot", "Slackbot"},
    {"telegrambot", "TelegramBot"},
    {"discordbot", "Discordbot"},
    {"ia_archiver", "Internet Archive"},
    {"archive.org_bot", "Internet Archive"},
    {"ahrefsbot", "AhrefsBot"},
    {"semrushbot", "SemrushBot"},
    {"mj12bot", "MJ12bot"},
    {"dotbot", "DotBot"},
    {"blexbot", "BLEXBot"},
    {"gptbot", "GPTBot"},
    {"chatgpt-user", "ChatGPT-User"},
    {"oai-searchbot", "OAI-SearchBot"},
    {"claudebot", "ClaudeBot"},
    {"anthropic-ai", "ClaudeBot"},
    {"ccbot", "CCBot"},
    {"bytespider", "Bytespider"},
    {"perplexitybot", "PerplexityBot"},
    {"amazonbot", "Amazonbot"},
    {"uptimerobot", "UptimeRobot"},
    {"pingdom", "Pingdom"},
    {"curl/", "curl"},
    {"wget/", "Wget"},
    {"python-requests", "python-requests"},
    {"python-urllib", "Python-urllib"},
    {"aiohttp", "aiohttp"},
    {"go-http-client", "Go-http-client"},
    {"java/", "Java"},
    {"okhttp", "okhttp"},
    {"libwww-perl", "libwww-perl"},
    {"apache-httpclient", "Apache-HttpClient"},
    {"node-fetch", "node-fetch"},
    {"axios/", "axios"},
    {"postmanruntime", "Postman"},
    {"zgrab", "zgrab"},
    {"masscan", "masscan"},
    {"nmap", "Nmap"},
    {"nikto", "Nikto"},
    {"sqlmap", "sqlmap"},
    {"nuclei", "Nuclei"},
    {"wpscan", "WPScan"},
    {"dirbuster", "DirBuster"},
    {"gobuster", "gobuster"},
};

// Browsers by their token (lower case), in the order that tells them apart: the agents of
// Edge, Opera and Samsung also name Chrome, and Chrome's names Safari.
constexpr Known known_browsers[] = {
    {"edg/", "Edge"},
    {"edge/", "Edge"},
    {"edga/", "Edge"},
    {"edgios/", "Edge"},
    {"opr/", "Opera"},
    {"opera", "Opera"},
    {"yabrowser", "Yandex"},
    {"samsungbrowser", "Samsung Internet"},
    {"ucbrowser", "UC Browser"},
    {"vivaldi", "Vivaldi"},
    {"firefox/", "Firefox"},
    {"fxios/", "Firefox"},
    {"crios/", "Chrome"},
    {"chromium/", "Chrome"},
    {"chrome/", "Chrome"},
    {"msie ", "Internet Explorer"},
    {"trident/", "Internet Explorer"},
    {"safari/", "Safari"},
};

constexpr Known known_systems[] = {
    {"windows phone", "Windows Phone"},
    {"windows", "Windows"},
    {"iphone", "iOS"},
    {"ipad", "iOS"},
    {"ipod", "iOS"},
    {"android", "Android"},
    {"cros ", "ChromeOS"},
    {"mac os x", "macOS"},
    {"macintosh", "macOS"},
    {"freebsd", "BSD"},
    {"openbsd", "BSD"},
    {"netbsd", "BSD"},
    {"linux", "Linux"},
    {"x11", "Linux"},
};

template <std::size_t N>
const char* first_known(const std::string& agent, const Known (&table)[N]) {
    for (const Known& k : table)
        if (has(agent, k.needle))
            return k.name;
    return nullptr;
}

// The generic marks of an automated agent: "bot", "crawl", "spider" and "slurp".
bool looks_automated(const std::string& agent) {
    return has(agent, "bot") || has(agent, "crawl") || has(agent, "spider") || has(agent, "slurp");
}

// classify_agent, remembered per thread: a log repeats few agents. Forgets all when full.
const AgentKind& agent_kind(std::string_view agent) {
    thread_local std::unordered_map<std::string, AgentKind> memo;
    thread_local std::string key;
    key.assign(agent);
    if (auto it = memo.find(key); it != memo.end())
        return it->second;
    if (memo.size() >= 8192)
        memo.clear();
    return memo.emplace(key, classify_agent(agent)).first->second;
}

// The calendar day of local seconds, as "YYYY-MM-DD", remembered for the last day asked.
const std::string& day_text(std::int64_t day_number) {
    thread_local std::int64_t last = INT64_MIN;
    thread_local std::string text;
    if (day_number != last) {
        std::int64_t y;
        unsigned m, d;
        civil_from_days(day_number, y, m, d);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
        text = buf;
        last = day_number;
    }
    return text;
}

void add(PanelRows& rows, std::string_view key, std::int64_t bytes) {
    thread_local std::string k;
    k.assign(key);
    PanelCount& c = rows[k];
    ++c.requests;
    c.bytes += bytes;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Panels* panel_sink() {
    return sink;
}

PanelSinkScope::PanelSinkScope(Panels* panels) : previous_(sink) {
    sink = panels;
}

PanelSinkScope::~PanelSinkScope() {
    sink = previous_;
}

std::optional<std::int64_t> log_instant(std::string_view s) {
    int d = 0, mo = 0, y = 0, h = 0, mi = 0, sec = 0;
    std::size_t rest = 0;
    if (s.size() >= 20 && s[2] == '/' && s[6] == '/' && s[11] == ':') {
        // 10/Oct/2000:13:55:36 -0700
        mo = month_of(s.substr(3, 3));
        if (!digits(s, 0, 2, d) || !digits(s, 7, 4, y) || !digits(s, 12, 2, h) || s[14] != ':' ||
            !digits(s, 15, 2, mi) || s[17] != ':' || !digits(s, 18, 2, sec))
            return std::nullopt;
        rest = 20;
        if (rest < s.size() && s[rest] == '.')  // a fraction of a second
            for (++rest; rest < s.size() && s[rest] >= '0' && s[rest] <= '9';)
                ++rest;
        if (rest < s.size() && s[rest] == ' ')
            ++rest;
    } else if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T') &&
               s[13] == ':' && s[16] == ':') {
        // 2000-10-10 13:55:36+0000
        if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
            !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
            return std::nullopt;
        rest = 19;
        if (rest < s.size() && (s[rest] == '.' || s[rest] == ','))
            for (++rest; rest < s.size() && s[rest] >= '0' && s[rest] <= '9';)
                ++rest;
        if (rest < s.size() && s[rest] == ' ')
            ++rest;
    } else {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    if (!valid_clock(mo, d, h, mi, sec) || !offset_at(s, rest, offset))
        return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + sec - offset;
}

std::int64_t zone_offset(const std::string& zone, std::int64_t instant) {
    if (zone == "UTC" || zone == "utc" || zone == "Z")
        return 0;
    if (zone == "local") {
        // The offset changes at most every quarter hour: remembered per thread for the last one.
        thread_local std::int64_t slot = INT64_MIN;
        thread_local std::int64_t offset = 0;
        const std::int64_t s = floor_div(instant, 900);
        if (s != slot) {
            const auto t = static_cast<std::time_t>(s * 900);
            std::tm tm{};
            if (!localtime_r(&t, &tm))
                throw Error("the local time zone gives no time for " + std::to_string(instant));
            offset = tm.tm_gmtoff;
            slot = s;
        }
        return offset;
    }
    std::int64_t offset = 0;
    if (zone.size() >= 3 && (zone[0] == '+' || zone[0] == '-') && offset_at(zone, 0, offset))
        return offset;
    throw Error("unknown time zone '" + zone + "' (use UTC, local or an offset such as +0800)");
}

AgentKind classify_agent(std::string_view agent) {
    AgentKind kind;
    const std::string a = lowered(agent);
    const char* crawler = first_known(a, known_crawlers);
    if (!crawler && looks_automated(a))
        crawler = "Other crawler";
    const char* system = first_known(a, known_systems);
    kind.os = system ? system : "Unknown";
    if (crawler) {
        kind.crawler = crawler;
        kind.browser = "Crawlers";
        return kind;
    }
    const char* browser = first_known(a, known_browsers);
    if (browser && std::strcmp(browser, "Safari") == 0 && !has(a, "version/"))
        browser = nullptr;  // a WebKit view of some application, not Safari itself
    kind.browser = browser ? browser : "Others";
    return kind;
}

std::string referrer_host(std::string_view r) {
    const std::size_t scheme = r.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return {};
    std::string_view rest = r.substr(scheme + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {  // an IPv6 address keeps its brackets
        const std::size_t close = rest.find(']');
        rest = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    return lowered(rest);
}

std::int64_t whole_ms(std::string_view t) {
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty() || t.size() > 15)
        return -1;
    std::int64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::int64_t haproxy_total_ms(std::string_view timers) {
    const std::size_t slash = timers.rfind('/');
    return slash == std::string_view::npos ? -1 : whole_ms(timers.substr(slash + 1));
}

std::string tls_version_name(std::string_view text) {
    std::string_view hex = text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex.remove_prefix(2);
    // SChannel's SP_PROT_* flags, server and client side.
    static constexpr std::pair<std::string_view, const char*> flags[] = {
        {"4", "SSL 2.0"},   {"8", "SSL 2.0"},   {"10", "SSL 3.0"},   {"20", "SSL 3.0"},
        {"40", "TLS 1.0"},  {"80", "TLS 1.0"},  {"100", "TLS 1.1"},  {"200", "TLS 1.1"},
        {"400", "TLS 1.2"}, {"800", "TLS 1.2"}, {"1000", "TLS 1.3"}, {"2000", "TLS 1.3"}};
    for (const auto& [flag, name] : flags)
        if (hex == flag)
            return name;
    return std::string(text);
}

void feed_access(Panels& p, const AccessFields& f) {
    std::int64_t bytes = 0;
    if (f.size.present && !f.size.text.empty() && f.size.text != "-") {
        // Digits by the patterns (HAProxy may lead with "+"); at most 18 of them are read.
        int n = 0;
        for (char c : f.size.text)
            if (c >= '0' && c <= '9' && n++ < 18)
                bytes = bytes * 10 + (c - '0');
    }
    ++p.requests;
    p.bytes += bytes;
    if (f.path.present)
        add(p.urls, f.path.text, bytes);
    if (f.vhost.present)
        add(p.virtual_hosts, f.vhost.text, bytes);
    if (f.ip.present)
        add(p.clients, f.ip.text, bytes);
    if (f.status_code.present) {
        add(p.status_codes, f.status_code.text, bytes);
        if (f.path.present) {
            if (f.status_code.text == "404")
                add(p.not_found, f.path.text, bytes);
            else if (f.status_code.text.size() == 3 && f.status_code.text[0] == '5')
                add(p.server_errors, f.path.text, bytes);
        }
    }
    if (f.referrer.present && !f.referrer.text.empty() && f.referrer.text != "-") {
        add(p.referring_urls, f.referrer.text, bytes);
        const std::string host = referrer_host(f.referrer.text);
        if (!host.empty())
            add(p.referring_sites, host, bytes);
    }
    const std::string_view agent = f.user_agent.present ? f.user_agent.text : std::string_view();
    const AgentKind& kind = agent_kind(agent);
    add(p.browsers, kind.browser, bytes);
    add(p.operating_systems, kind.os, bytes);
    if (!kind.crawler.empty())
        add(p.crawlers, kind.crawler, bytes);
    if (f.protocol.present && !f.protocol.text.empty() && f.protocol.text != "-")
        add(p.protocols, f.protocol.text, bytes);
    if (f.tls.present && !f.tls.text.empty() && f.tls.text != "-")
        add(p.tls_versions, tls_version_name(f.tls.text), bytes);
    if (f.time_taken_ms >= 0) {
        const std::int64_t ms = f.time_taken_ms;
        auto note = [ms](TimeTaken& t) {
            ++t.requests;
            t.total_ms += ms;
            t.max_ms = std::max(t.max_ms, ms);
        };
        note(p.timed);
        std::size_t b = 0;
        while (b < time_bucket_bounds.size() && ms >= time_bucket_bounds[b])
            ++b;
        ++p.time_buckets[b];
        if (f.path.present) {
            thread_local std::string k;
            k.assign(f.path.text);
            note(p.url_times[k]);
        }
    }

    const std::optional<std::int64_t> instant =
        f.time.present ? log_instant(f.time.text) : std::nullopt;
    if (!instant) {
        ++p.undated;
        return;
    }
    const std::int64_t local = *instant + zone_offset(p.time_zone, *instant);
    const std::int64_t day = floor_div(local, 86400);
    const auto hour = static_cast<std::size_t>((local - day * 86400) / 3600);
    p.hours[hour].requests += 1;
    p.hours[hour].bytes += bytes;
    const std::string& day_key = day_text(day);
    add(p.days, day_key, bytes);
    // As GoAccess counts them by default: a client error (4xx) makes no visitor.
    if (f.status_code.present && f.status_code.text.size() == 3 && f.status_code.text[0] == '4')
        return;
    p.visitors[day_key].insert(visitor_key(f.ip.present ? f.ip.text : std::string_view(), agent));
}

}  // namespace vorlane::lumeno::detail
