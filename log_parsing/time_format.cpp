// SPDX-License-Identifier: Apache-2.0
// Log time stamps to display times, without the C library's locale-dependent readers.

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "log_parsing/hot_path.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace vorlane::lumeno {

namespace {

struct Stamp {
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
};

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid_date(int y, int m, int d) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    return d <= days[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
}

void display_into(int y, int mo, int d, int h, int mi, std::string& out) {
    if (y < 0 || y > 9999 || mo < 0 || mo > 99 || d < 0 || d > 99 || h < 0 || h > 99 || mi < 0 ||
        mi > 99) {
        char buf[64];
        const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", y, mo, d, h, mi);
        out.assign(buf, static_cast<std::size_t>(n));
        return;
    }
    // Written by hand: snprintf was an eighth of the time of an access line.
    char buf[16] = {static_cast<char>('0' + y / 1000),
                    static_cast<char>('0' + y / 100 % 10),
                    static_cast<char>('0' + y / 10 % 10),
                    static_cast<char>('0' + y % 10),
                    '-',
                    static_cast<char>('0' + mo / 10),
                    static_cast<char>('0' + mo % 10),
                    '-',
                    static_cast<char>('0' + d / 10),
                    static_cast<char>('0' + d % 10),
                    ' ',
                    static_cast<char>('0' + h / 10),
                    static_cast<char>('0' + h % 10),
                    ':',
                    static_cast<char>('0' + mi / 10),
                    static_cast<char>('0' + mi % 10)};
    out.assign(buf, sizeof buf);
}

std::string display(int y, int mo, int d, int h, int mi) {
    std::string out;
    display_into(y, mo, d, h, mi, out);
    return out;
}

// A cursor over the text for the strict formats.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    bool lit(char c) {
        if (i < s.size() && s[i] == c)
            return ++i, true;
        return false;
    }
    // 1..max digits (strptime's widths) into v.
    bool digits(int min_n, int max_n, int& v) {
        int n = 0;
        v = 0;
        while (n < max_n && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            v = v * 10 + (s[i] - '0');
            ++i, ++n;
        }
        return n >= min_n;
    }
    bool spaces() {
        const std::size_t start = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        return i > start;
    }
};

int month_of_abbrev(std::string_view w) {
    static constexpr const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    if (w.size() != 3)
        return 0;
    for (int m = 0; m < 12; ++m) {
        bool eq = true;
        for (int k = 0; k < 3; ++k)
            if (std::tolower(static_cast<unsigned char>(w[k])) != names[m][k])
                eq = false;
        if (eq)
            return m + 1;
    }
    return 0;
}

// %z: Z, or +HH[:]MM with optional [:]SS[.ffffff]. Read, never applied.
bool offset(Cursor& c) {
    if (c.lit('Z') || c.lit('z'))
        return true;
    if (!c.lit('+') && !c.lit('-'))
        return false;
    int v;
    if (!c.digits(2, 2, v))
        return false;
    const bool colon = c.lit(':');
    if (!c.digits(2, 2, v))
        return false;
    const std::size_t save = c.i;
    if ((!colon || c.lit(':')) && c.digits(2, 2, v)) {
        if (c.lit('.') && !c.digits(1, 6, v))
            return false;
    } else {
        c.i = save;
    }
    return true;
}

bool hms(Cursor& c, Stamp& t) {
    return c.digits(1, 2, t.hour) && c.lit(':') && c.digits(1, 2, t.minute) && c.lit(':') &&
           c.digits(1, 2, t.second);
}

bool plausible(const Stamp& t) {
    return valid_date(t.year, t.month, t.day) && t.hour <= 23 && t.minute <= 59 && t.second <= 61;
}

// "%Y-%m-%d %H:%M:%S%z"
bool strict_iso(std::string_view s, Stamp& t) {
    Cursor c{s};
    return c.digits(4, 4, t.year) && c.lit('-') && c.digits(1, 2, t.month) && c.lit('-') &&
           c.digits(1, 2, t.day) && c.spaces() && hms(c, t) && offset(c) && c.done() &&
           plausible(t);
}

// "%d/%b/%Y:%H:%M:%S %z"
bool strict_clf(std::string_view s, Stamp& t) {
    Cursor c{s};
    if (!c.digits(1, 2, t.day) || !c.lit('/'))
        return false;
    if (c.i + 3 > s.size())
        return false;
    t.month = month_of_abbrev(s.substr(c.i, 3));
    c.i += 3;
    return t.month && c.lit('/') && c.digits(4, 4, t.year) && c.lit(':') && hms(c, t) &&
           c.spaces() && offset(c) && c.done() && plausible(t);
}

// ---- free-form reading: dates and times anywhere in the text, unknown words skipped ----

int month_of_name(std::string_view w) {
    static constexpr const char* full[] = {"january",   "february", "march",    "april",
                                           "may",       "june",     "july",     "august",
                                           "september", "october",  "november", "december"};
    std::string lower;
    for (char ch : w)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    if (lower == "sept")
        return 9;
    for (int m = 0; m < 12; ++m)
        if (lower == full[m] || (lower.size() == 3 && lower == std::string_view(full[m], 3)))
            return m + 1;
    return 0;
}

bool all_digits(std::string_view w) {
    if (w.empty())
        return false;
    for (char ch : w)
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

// HH:MM[:SS[.fff]] with an optional zone; fills t's time.
bool read_time(std::string_view w, Stamp& t) {
    Cursor c{w};
    int h, m, s = 0;
    if (!c.digits(1, 2, h) || !c.lit(':') || !c.digits(2, 2, m))
        return false;
    if (c.lit(':')) {
        if (!c.digits(2, 2, s))
            return false;
        if (c.lit('.') || c.lit(',')) {
            int f;
            if (!c.digits(1, 9, f))
                return false;
        }
    }
    if (!c.done()) {
        const std::size_t save = c.i;
        if (!offset(c) || !c.done()) {
            c.i = save;
            return false;
        }
    }
    if (h > 23 || m > 59 || s > 61)
        return false;
    t.hour = h, t.minute = m, t.second = s;
    return true;
}

// Dates written as one token: Y-M-D, Y/M/D, M/D/Y, D/Mon/Y, YYYYMMDD, each optionally followed
// by "T" or ":" and a time.
bool read_date_token(std::string_view w, Stamp& t) {
    Cursor c{w};
    int a, b, y;
    auto rest_time = [&](std::size_t from) {
        if (from >= w.size())
            return true;
        if (w[from] != 'T' && w[from] != 't' && w[from] != ':')
            return false;
        return read_time(w.substr(from + 1), t);
    };
    if (c.digits(4, 4, y) && (c.lit('-') || c.lit('/')) && c.digits(1, 2, a) &&
        (c.lit('-') || c.lit('/')) && c.digits(1, 2, b)) {
        if (!rest_time(c.i))
            return false;
        t.year = y, t.month = a, t.day = b;
        return true;
    }
    c.i = 0;
    if (c.digits(1, 2, a) && c.lit('/')) {
        const std::size_t mark = c.i;
        if (c.digits(1, 2, b) && c.lit('/') && c.digits(2, 4, y)) {
            if (!rest_time(c.i))
                return false;
            t.year = y < 100 ? 2000 + y : y, t.month = a, t.day = b;  // month first
            return true;
        }
        c.i = mark;
        std::size_t end = c.i;
        while (end < w.size() && std::isalpha(static_cast<unsigned char>(w[end])))
            ++end;
        const int month = month_of_name(w.substr(c.i, end - c.i));
        c.i = end;
        if (month && c.lit('/') && c.digits(4, 4, y)) {
            if (!rest_time(c.i))
                return false;
            t.year = y, t.month = month, t.day = a;
            return true;
        }
        return false;
    }
    if (w.size() == 8 && all_digits(w)) {
        t.year = std::stoi(std::string(w.substr(0, 4)));
        t.month = std::stoi(std::string(w.substr(4, 2)));
        t.day = std::stoi(std::string(w.substr(6, 2)));
        return true;
    }
    return false;
}

std::string free_form(const std::string& text) {
    Stamp t;
    bool found = false;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) ||
                                   text[i] == ',' || text[i] == ';' || text[i] == '[' ||
                                   text[i] == ']' || text[i] == '(' || text[i] == ')'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               text[end] != ',' && text[end] != ';' && text[end] != '[' && text[end] != ']' &&
               text[end] != '(' && text[end] != ')')
            ++end;
        std::string_view w(text.data() + i, end - i);
        i = end;
        if (w.empty())
            continue;
        // Both readers write the probe only when they accept the token, so a date token that
        // fails leaves nothing behind for the time reader.
        Stamp probe = t;
        if ((t.year < 0 && read_date_token(w, probe)) || (t.hour < 0 && read_time(w, probe))) {
            t = probe;
            found = true;
        } else if (const int m = month_of_name(w); m && t.month < 0) {
            t.month = m;
            found = true;
        } else if (all_digits(w) && w.size() == 4 && t.year < 0) {
            t.year = std::stoi(std::string(w));
            found = true;
        } else if (all_digits(w) && w.size() <= 2 && t.day < 0) {
            t.day = std::stoi(std::string(w));
            found = true;
        }
        // Anything else (weekday names, zone names, words) is skipped.
    }
    if (!found)
        throw ParseError("no date or time in '" + text + "'");
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const int y = t.year >= 0 ? t.year : today.tm_year + 1900;
    const int mo = t.month >= 0 ? t.month : today.tm_mon + 1;
    const int d = t.day >= 0 ? t.day : today.tm_mday;
    if (!valid_date(y, mo, d))
        throw ParseError("not a valid date in '" + text + "'");
    return display(y, mo, d, t.hour >= 0 ? t.hour : 0, t.minute >= 0 ? t.minute : 0);
}

}  // namespace

namespace detail {

const std::string& display_time(const OptText& timestr) {
    if (!timestr)
        throw ParseError("no time stamp (the time field is absent)");
    // Consecutive log lines mostly share their time stamp.
    [[gnu::tls_model("initial-exec")]] thread_local std::string last_in, last_out;
    if (!last_out.empty() && *timestr == last_in)
        return last_out;
    Stamp t;
    if (strict_clf(*timestr, t) || strict_iso(*timestr, t))
        display_into(t.year, t.month, t.day, t.hour, t.minute, last_out);
    else
        last_out = free_form(*timestr);
    last_in.assign(*timestr);
    return last_out;
}

}  // namespace detail

std::string format_time_str(const OptText& timestr) {
    return detail::display_time(timestr);
}

}  // namespace vorlane::lumeno
