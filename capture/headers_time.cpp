// SPDX-License-Identifier: Apache-2.0
// Header blocks and frame times of dissector field lines.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tarvik.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {

namespace {

// Most header names and values need no trimming, or only of ASCII blanks; anything else goes
// through the Unicode-aware trim.
std::string trimmed(std::string_view s) {
    auto ascii_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back()))
        s.remove_suffix(1);
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                       static_cast<unsigned char>(s.back()) >= 0x80))
        return text::trim(s);
    return std::string(s);
}

}  // namespace

HeaderMap parse_headers(std::string_view header_string) {
    HeaderMap headers;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start <= header_string.size()) {
        std::size_t end = header_string.find('\n', start);
        if (end == std::string_view::npos)
            end = header_string.size();
        const std::string_view line = header_string.substr(start, end - start);
        ++number;
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            const std::string whole = trimmed(line);
            if (whole.empty())
                continue;
            throw ParseError("malformed header line " + std::to_string(number) + ": '" +
                             whole.substr(0, 80) + "' has no colon");
        }
        headers.insert_or_assign(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return headers;
}

namespace {

struct Token {
    enum Kind { number, word, punct } kind;
    std::string_view text;
};

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
        } else if (is_digit(c)) {
            std::size_t j = i;
            while (j < s.size() && is_digit(s[j]))
                ++j;
            tokens.push_back({Token::number, s.substr(i, j - i)});
            i = j;
        } else if (is_alpha(c)) {
            std::size_t j = i;
            while (j < s.size() && is_alpha(s[j]))
                ++j;
            tokens.push_back({Token::word, s.substr(i, j - i)});
            i = j;
        } else {
            tokens.push_back({Token::punct, s.substr(i, 1)});
            ++i;
        }
    }
    return tokens;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)  // ASCII only: the process locale must not matter
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// 1..12 for an English month name (full or abbreviated to at least three letters), else 0.
int month_of(std::string_view word) {
    static const char* const names[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
    const std::string w = lower(word);
    if (w.size() < 3)
        return 0;
    for (int m = 0; m < 12; ++m) {
        const std::string_view name = names[m];
        if (w == name || (w.size() <= name.size() && name.substr(0, w.size()) == w &&
                          (w.size() == 3 || (m == 8 && w == "sept"))))
            return m + 1;
    }
    return 0;
}

bool is_weekday(std::string_view word) {
    static const char* const names[] = {"monday", "tuesday",  "wednesday", "thursday",
                                        "friday", "saturday", "sunday"};
    const std::string w = lower(word);
    if (w.size() < 3)
        return false;
    for (const char* n : names) {
        const std::string_view name = n;
        if (w == name || (w.size() == 3 && name.substr(0, 3) == w))
            return true;
    }
    return false;
}

// A zone abbreviation such as UTC, GMT, CET or Z: the clock time is kept as written.
bool is_zone_word(std::string_view word) {
    if (word.empty() || word.size() > 5)
        return false;
    for (char c : word)
        if (c < 'A' || c > 'Z')
            return false;
    return true;
}

int to_int(std::string_view digits) {
    int v = 0;
    for (char c : digits) {
        if (v > 100000)
            throw ParseError("number '" + std::string(digits) + "' is too large");
        v = v * 10 + (c - '0');
    }
    return v;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

CivilDate local_today() {
    // Asked once per frame time: the calendar is read again only when the clock moved on.
    thread_local std::time_t last = -1;
    thread_local CivilDate date;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        date = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
        last = now;
    }
    return date;
}

std::string format_display_time(const CivilDateTime& t) {
    std::string year = std::to_string(t.year);
    while (year.size() < 4)
        year.insert(year.begin(), '0');
    return year + "-" + two(t.month) + "-" + two(t.day) + " " + two(t.hour) + ":" + two(t.minute);
}

CivilDateTime parse_date_time(std::string_view text, const CivilDate& today) {
    const auto tokens = tokenize(text);
    if (tokens.empty())
        throw ParseError("no date or time in the text");
    std::optional<int> year, month, day, hour, minute, second;
    std::vector<int> loose;  // numbers not yet placed: day or year
    bool after_time = false;
    auto punct_at = [&](std::size_t i, char c) {
        return i < tokens.size() && tokens[i].kind == Token::punct && tokens[i].text[0] == c;
    };
    auto number_at = [&](std::size_t i) {
        return i < tokens.size() && tokens[i].kind == Token::number;
    };
    std::size_t i = 0;
    while (i < tokens.size()) {
        const Token& t = tokens[i];
        if (t.kind == Token::number) {
            // A time of day: H:M or H:M:S.
            if (punct_at(i + 1, ':') && number_at(i + 2)) {
                if (hour)
                    throw ParseError("two times of day in the text");
                hour = to_int(t.text);
                minute = to_int(tokens[i + 2].text);
                i += 3;
                if (punct_at(i, ':') && number_at(i + 1)) {
                    second = to_int(tokens[i + 1].text);
                    i += 2;
                }
                after_time = true;
                continue;
            }
            // A numeric date: Y-M-D, Y/M/D, M/D/Y, M-D-Y or M/D.
            const char sep = i + 1 < tokens.size() && tokens[i + 1].kind == Token::punct
                                 ? tokens[i + 1].text[0]
                                 : '\0';
            if ((sep == '-' || sep == '/' || sep == '.') && number_at(i + 2) && !after_time) {
                if (month)
                    throw ParseError("two dates in the text");
                const int a = to_int(t.text);
                const int b = to_int(tokens[i + 2].text);
                i += 3;
                std::optional<int> c;
                if (punct_at(i, sep) && number_at(i + 1)) {
                    c = to_int(tokens[i + 1].text);
                    i += 2;
                }
                if (t.text.size() == 4 || a > 31) {
                    if (!c)
                        throw ParseError("a year and a month without a day");
                    year = a, month = b, day = *c;
                } else {
                    // Month first where both could be a month, day first where only one can.
                    if (a > 12 && b <= 12)
                        month = b, day = a;
                    else
                        month = a, day = b;
                    if (c)
                        year = tokens[i - 1].text.size() <= 2 ? 2000 + *c : *c;
                }
                // ISO 8601 puts a "T" between the date and the time.
                if (i < tokens.size() && tokens[i].kind == Token::word && tokens[i].text == "T")
                    ++i;
                continue;
            }
            if (after_time) {
                // A zone offset (+0800) or a year after the time (ctime form).
                if (i > 0 && tokens[i - 1].kind == Token::punct &&
                    (tokens[i - 1].text[0] == '+' || tokens[i - 1].text[0] == '-')) {
                    ++i;
                    if (punct_at(i, ':') && number_at(i + 1))
                        i += 2;
                    continue;
                }
            }
            loose.push_back(to_int(t.text));
            if (t.text.size() >= 3) {
                if (year)
                    throw ParseError("two years in the text");
                year = loose.back();
                loose.pop_back();
            }
            ++i;
            continue;
        }
        if (t.kind == Token::word) {
            if (const int m = month_of(t.text)) {
                if (month)
                    throw ParseError("two months in the text");
                month = m;
            } else if (lower(t.text) == "am" || lower(t.text) == "pm") {
                if (!hour || *hour < 1 || *hour > 12)
                    throw ParseError("'" + std::string(t.text) + "' without a 12-hour time");
                if (lower(t.text) == "pm" && *hour != 12)
                    *hour += 12;
                if (lower(t.text) == "am" && *hour == 12)
                    *hour = 0;
            } else if (!is_weekday(t.text) && !is_zone_word(t.text)) {
                throw ParseError("unknown word '" + std::string(t.text) + "'");
            }
            ++i;
            continue;
        }
        // Separators between parts; a sign introduces a zone offset after the time.
        const char c = t.text[0];
        if (c == ',' || c == '-' || c == '/' || c == '.' || c == '+' || c == '(' || c == ')' ||
            c == ':') {
            if ((c == '+' || c == '-') && !after_time && !(month || !loose.empty()))
                throw ParseError("unexpected '" + std::string(1, c) + "'");
            ++i;
            continue;
        }
        throw ParseError("unexpected character '" + std::string(t.text) + "'");
    }
    for (const int n : loose) {
        if (!day && n >= 1 && n <= 31) {
            day = n;
        } else if (!year) {
            year = n < 100 ? 2000 + n : n;
        } else {
            throw ParseError("number " + std::to_string(n) + " fits no date part");
        }
    }
    if (!hour && !month && !day && !year)
        throw ParseError("no date or time in the text");

    CivilDateTime r;
    r.year = year.value_or(today.year);
    r.month = month.value_or(today.month);
    // A missing day is today's, kept within the month named ("Feb 2025" on the 30th).
    r.day = day ? *day
                : std::min(today.day, r.month >= 1 && r.month <= 12 ? days_in_month(r.year, r.month)
                                                                    : today.day);
    r.hour = hour.value_or(0);
    r.minute = minute.value_or(0);
    r.second = second.value_or(0);
    if (r.month < 1 || r.month > 12)
        throw ParseError("month must be in 1..12");
    if (r.day < 1 || r.day > days_in_month(r.year, r.month))
        throw ParseError("day is out of range for month");
    if (r.hour > 23)
        throw ParseError("hour must be in 0..23");
    if (r.minute > 59)
        throw ParseError("minute must be in 0..59");
    if (r.second > 60)
        throw ParseError("second must be in 0..60");
    return r;
}

std::string convert_frame_time(std::string_view raw_time_str, std::optional<CivilDate> today) {
    std::string current(raw_time_str);
    try {
        static constexpr std::string_view cst = " CST";
        if (current.size() >= cst.size() &&
            std::string_view(current).substr(current.size() - cst.size()) == cst)
            current = text::replace_all(current, cst, "");
        if (const auto dot = current.find('.'); dot != std::string::npos)
            current.resize(dot);
        // Consecutive frames mostly share their second: remember the last answer.
        const CivilDate day = today ? *today : local_today();
        thread_local std::string last_text;
        thread_local CivilDate last_day;
        thread_local std::string last_result;
        if (!last_result.empty() && current == last_text && day.year == last_day.year &&
            day.month == last_day.month && day.day == last_day.day)
            return last_result;
        std::string result = format_display_time(parse_date_time(current, day));
        last_text = current;
        last_day = day;
        last_result = result;
        return result;
    } catch (const std::exception& e) {
        print_diagnostic("[时间解析失败] 原始字符串: '" + current + "' 错误: " + e.what());
        return current;
    }
}

}  // namespace vorlane::tarvik
