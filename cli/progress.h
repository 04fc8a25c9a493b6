// SPDX-License-Identifier: Apache-2.0
#pragma once
// One progress line on standard error, redrawn in place about four times a second, as pv and
// curl draw theirs. Silent unless standard error is a terminal, so pipes, files and scripts
// never see it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace vorlane::cli {

class TerminalProgress {
public:
    using Clock = std::chrono::steady_clock;

    // `label` starts the line ("vorlane-cli log"). A command that writes to standard output
    // while it runs passes `streams_to_stdout`: when that is the same terminal, the line stays
    // off so it cannot break into the output.
    explicit TerminalProgress(std::string label, bool streams_to_stdout = false)
        : label_(std::move(label)),
          active_(::isatty(STDERR_FILENO) == 1 &&
                  !(streams_to_stdout && ::isatty(STDOUT_FILENO) == 1)),
          start_(Clock::now()) {}
    ~TerminalProgress() { clear(); }
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    bool active() const { return active_; }

    // A file read from start to end: bytes with the percentage, lines per second and the time
    // left at the rate so far.
    void file(std::uint64_t bytes, std::uint64_t size, std::uint64_t lines) {
        if (!due())
            return;
        const double seconds = elapsed();
        std::string text = label_ + ": " + human_bytes(bytes) + " / " + human_bytes(size);
        if (size > 0)
            text += "  " + std::to_string(bytes >= size ? 100 : bytes * 100 / size) + "%";
        text += "  " + rate(lines, seconds) + " lines/s";
        if (bytes > 0 && size > bytes && seconds > 0.5)
            text += "  " +
                    clock_text(static_cast<double>(size - bytes) * seconds /
                               static_cast<double>(bytes)) +
                    " left";
        draw(text);
    }

    // A stream of unknown length: what was seen so far and its rate.
    void stream(std::uint64_t lines, const char* lines_name, std::uint64_t records = 0,
                const char* records_name = nullptr) {
        if (!due())
            return;
        std::string text = label_ + ": " + std::to_string(lines) + " " + lines_name;
        if (records_name)
            text += ", " + std::to_string(records) + " " + records_name;
        draw(text + "  " + rate(lines, elapsed()) + " " + lines_name + "/s");
    }

    // Wipes the line, so that what is printed next starts on a clean line.
    void clear() {
        if (!active_ || !drawn_)
            return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    // The first update draws at once; later ones at most every 250 ms.
    bool due() {
        if (!active_)
            return false;
        const auto now = Clock::now();
        if (drawn_once_ && now - last_ < std::chrono::milliseconds(250))
            return false;
        last_ = now;
        drawn_once_ = true;
        return true;
    }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void draw(const std::string& text) {
        std::fputs(("\r" + text + "\x1b[K").c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
    }
    static std::string rate(std::uint64_t n, double seconds) {
        return std::to_string(seconds > 0.001 ? static_cast<std::uint64_t>(n / seconds) : 0);
    }
    static std::string human_bytes(std::uint64_t n) {
        static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        double v = static_cast<double>(n);
        int u = 0;
        while (v >= 1024 && u < 4) {
            v /= 1024;
            ++u;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
        return buf;
    }
    static std::string clock_text(double seconds) {
        const auto s = static_cast<std::uint64_t>(std::llround(seconds));
        char buf[32];
        if (s >= 3600)
            std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                          static_cast<unsigned long long>(s / 3600),
                          static_cast<unsigned long long>(s / 60 % 60),
                          static_cast<unsigned long long>(s % 60));
        else
            std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                          static_cast<unsigned long long>(s % 60));
        return buf;
    }

    std::string label_;
    bool active_;
    Clock::time_point start_;
    Clock::time_point last_{};
    bool drawn_once_ = false;
    bool drawn_ = false;
};

}  // namespace vorlane::cli
