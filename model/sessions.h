// SPDX-License-Identifier: Apache-2.0
#pragma once
// The session list of a capture: one entry per request, and the index that attributes responses
// to those entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane {

struct SessionEntry {
    std::string stream_id, client_ip, url;
    bool operator==(const SessionEntry&) const = default;
};

// One key for a TCP stream and a URL; a lookup checks the entry it finds, so a collision can
// only cost a comparison, never attribute wrongly.
inline std::uint64_t stream_url_hash(std::string_view stream, std::string_view url) {
    const std::size_t a = std::hash<std::string_view>{}(stream);
    const std::size_t b = std::hash<std::string_view>{}(url);
    return (a * 0x9E3779B97F4A7C15ull) ^ b;
}

// The entries of one analysis in arrival order, read like a vector. Entries are only appended;
// the list answers the two questions of response attribution in constant time, always as a
// search from the oldest entry would: the first entry of a stream and URL, and the oldest request
// of a stream still waiting for its response. The index follows appends lazily (a road that never
// asks pays nothing) and belongs to the list, so it ends with it and a copy gets its own.
//
// Non-const access to an entry exists for lists rewritten by hand (tests, tools): once used, every
// later question re-reads the whole list first, so the answers stay those of a linear search even
// through a reference kept across questions. The analysis roads read entries through const access.
class SessionList {
public:
    using value_type = SessionEntry;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = SessionEntry&;
    using const_reference = const SessionEntry&;
    using const_iterator = std::vector<SessionEntry>::const_iterator;
    using iterator = const_iterator;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    SessionList();
    SessionList(std::initializer_list<SessionEntry> entries);
    // A copy has the same entries and the same answered requests; its index is built anew.
    SessionList(const SessionList& other);
    SessionList& operator=(const SessionList& other);
    SessionList(SessionList&& other) noexcept;
    SessionList& operator=(SessionList&& other) noexcept;
    ~SessionList();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }
    const SessionEntry& operator[](std::size_t i) const { return entries_[i]; }
    const SessionEntry& at(std::size_t i) const { return entries_.at(i); }
    const SessionEntry& front() const { return entries_.front(); }
    const SessionEntry& back() const { return entries_.back(); }
    SessionEntry& operator[](std::size_t i) { return rewritable()[i]; }
    SessionEntry& at(std::size_t i) { return rewritable().at(i); }
    SessionEntry& front() { return rewritable().front(); }
    SessionEntry& back() { return rewritable().back(); }

    void reserve(std::size_t n) { entries_.reserve(n); }
    void push_back(const SessionEntry& e) { entries_.push_back(e); }
    void push_back(SessionEntry&& e) { entries_.push_back(std::move(e)); }
    template <class... Args>
    SessionEntry& emplace_back(Args&&... args) {
        return entries_.emplace_back(std::forward<Args>(args)...);
    }
    // Empties the list and its index: a new analysis.
    void clear();

    bool operator==(const SessionList& other) const { return entries_ == other.entries_; }

    // The oldest entry with this stream and URL, or npos.
    std::size_t first_match(std::string_view stream, std::string_view url);
    // The oldest entry of the stream that still waits for a response, or npos. An entry waits for
    // one response unless expect_answers says more.
    std::size_t oldest_pending(std::string_view stream);
    // A final response to entry i arrived: it waits for one response less.
    void answer(std::size_t i);
    // Entry i (a line carrying several pipelined requests) waits for n responses (at least 1).
    void expect_answers(std::size_t i, std::size_t n);

private:
    struct Index;
    std::vector<SessionEntry>& rewritable();
    Index& index();

    std::vector<SessionEntry> entries_;
    std::unique_ptr<Index> index_;  // made on the first question
};

// Shared by reference between the records of one run.
using SessionListPtr = std::shared_ptr<SessionList>;

}  // namespace vorlane
