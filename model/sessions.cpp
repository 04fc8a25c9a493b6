// SPDX-License-Identifier: Apache-2.0
#include "model/sessions.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vorlane {

// Positions are 32-bit: a list of four billion entries would not fit in memory anyway.
struct SessionList::Index {
    static constexpr std::uint32_t none = UINT32_MAX;

    // Responses each absorbed entry still waits for. This is state of its own, not derived from
    // the entries, so a copy of the list takes it along and a rebuild keeps it.
    std::vector<std::uint32_t> open;
    // Per entry absorbed so far, the next entry of the same stream; per stream the first and last
    // entry of that chain that may still wait.
    std::vector<std::uint32_t> next;
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> pending;
    // The first entry of each stream and URL, by stream_url_hash; entries before url_indexed
    // are in it. Built only once somebody asks, as a road whose responses carry no URL never does.
    std::unordered_multimap<std::uint64_t, std::uint32_t> first;
    std::size_t url_indexed = 0;
    // Non-const access to the entries was given out: re-read the list before every question.
    bool rewritten = false;

    // Drops what is derived from the entries; `open` stays, as it belongs to positions.
    void forget_entries() {
        next.clear();
        pending.clear();
        first.clear();
        url_indexed = 0;
    }

    void absorb_pending(const std::vector<SessionEntry>& entries) {
        for (std::size_t i = next.size(); i < entries.size(); ++i) {
            const auto at = static_cast<std::uint32_t>(i);
            next.push_back(none);
            if (open.size() <= i)
                open.push_back(1);
            auto [it, fresh] = pending.try_emplace(entries[i].stream_id, at, at);
            if (!fresh) {
                auto& [head, tail] = it->second;
                if (head == none) {
                    head = tail = at;
                } else {
                    next[tail] = at;
                    tail = at;
                }
            }
        }
    }

    std::uint32_t find(const std::vector<SessionEntry>& entries, std::string_view stream,
                       std::string_view url) const {
        const auto range = first.equal_range(stream_url_hash(stream, url));
        for (auto it = range.first; it != range.second; ++it) {
            const SessionEntry& e = entries[it->second];
            if (e.stream_id == stream && e.url == url)
                return it->second;
        }
        return none;
    }

    void absorb_urls(const std::vector<SessionEntry>& entries) {
        for (; url_indexed < entries.size(); ++url_indexed) {
            const SessionEntry& e = entries[url_indexed];
            if (find(entries, e.stream_id, e.url) == none)
                first.emplace(stream_url_hash(e.stream_id, e.url),
                              static_cast<std::uint32_t>(url_indexed));
        }
    }
};

SessionList::SessionList() = default;

SessionList::SessionList(std::initializer_list<SessionEntry> entries) : entries_(entries) {}

SessionList::SessionList(const SessionList& other) : entries_(other.entries_) {
    if (other.index_ && !other.index_->open.empty()) {
        index_ = std::make_unique<Index>();
        index_->open = other.index_->open;
    }
}

SessionList& SessionList::operator=(const SessionList& other) {
    if (this != &other) {
        SessionList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SessionList::SessionList(SessionList&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
    other.entries_.clear();
}

SessionList& SessionList::operator=(SessionList&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        index_ = std::move(other.index_);
        other.entries_.clear();
    }
    return *this;
}

SessionList::~SessionList() = default;

void SessionList::clear() {
    entries_.clear();
    index_.reset();
}

std::vector<SessionEntry>& SessionList::rewritable() {
    index().rewritten = true;
    return entries_;
}

SessionList::Index& SessionList::index() {
    if (!index_)
        index_ = std::make_unique<Index>();
    if (index_->rewritten)
        index_->forget_entries();
    return *index_;
}

std::size_t SessionList::first_match(std::string_view stream, std::string_view url) {
    Index& x = index();
    x.absorb_urls(entries_);
    const std::uint32_t hit = x.find(entries_, stream, url);
    return hit == Index::none ? npos : hit;
}

std::size_t SessionList::oldest_pending(std::string_view stream) {
    Index& x = index();
    x.absorb_pending(entries_);
    const auto it = x.pending.find(std::string(stream));
    if (it == x.pending.end())
        return npos;
    auto& [head, tail] = it->second;
    while (head != Index::none && x.open[head] == 0)
        head = x.next[head];
    if (head == Index::none) {
        x.pending.erase(it);  // every request of the stream is answered
        return npos;
    }
    return head;
}

void SessionList::answer(std::size_t i) {
    Index& x = index();
    x.absorb_pending(entries_);
    if (i < x.open.size() && x.open[i] > 0)
        --x.open[i];
}

void SessionList::expect_answers(std::size_t i, std::size_t n) {
    Index& x = index();
    x.absorb_pending(entries_);
    if (i >= x.open.size())
        return;
    if (x.open[i] == 0)
        x.forget_entries();  // a reopened entry may lie behind the head of its stream's chain
    x.open[i] = static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, Index::none - 1));
}

}  // namespace vorlane
