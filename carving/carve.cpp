// SPDX-License-Identifier: Apache-2.0
// Finding the files in a body: magic bytes locate a candidate, its format's structure finds
// its end. Every size read from the body is checked before use.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "dredgen.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::dredgen {
namespace {

using u64 = std::uint64_t;
constexpr u64 huge = std::numeric_limits<u64>::max();

// a + b, stuck at `huge` instead of wrapping.
u64 add(u64 a, u64 b) {
    return a > huge - b ? huge : a + b;
}
u64 mul(u64 a, u64 b) {
    return a != 0 && b > huge / a ? huge : a * b;
}

class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    bool has(u64 pos, u64 n) const { return pos <= b_.size() && n <= b_.size() - pos; }
    std::uint8_t u8(std::size_t p) const { return static_cast<std::uint8_t>(b_[p]); }
    u64 le(std::size_t p, int n) const {
        u64 v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | u8(p + i);
        return v;
    }
    u64 be(std::size_t p, int n) const {
        u64 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | u8(p + i);
        return v;
    }
    u64 get(std::size_t p, int n, bool little) const { return little ? le(p, n) : be(p, n); }
    std::string_view view() const { return b_; }

private:
    std::string_view b_;
};

// Where a candidate's file ends. nullopt: the bytes are not such a file after all.
struct End {
    std::size_t end = 0;
    bool complete = true;  // the structure ended inside the body
};

End open_end(const Reader& r) {
    return {r.size(), false};
}

// A claimed end (from the file's start) that may lie past the body.
End claimed(const Reader& r, std::size_t start, u64 length) {
    const u64 end = add(start, length);
    if (end > r.size())
        return open_end(r);
    return {static_cast<std::size_t>(end), true};
}

std::optional<End> png_end(const Reader& r, std::size_t s) {
    u64 p = s + 8;
    bool first = true;
    while (true) {
        if (!r.has(p, 8))
            return open_end(r);
        const u64 len = r.be(p, 4);
        const std::string_view type = r.view().substr(p + 4, 4);
        if (first && (type != "IHDR" || len != 13))
            return std::nullopt;
        first = false;
        if (len > 0x7fffffffu || !std::all_of(type.begin(), type.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c));
            }))
            return open_end(r);  // the chunk sequence broke: keep what the body has
        const u64 next = add(add(p, 12), len);
        if (next > r.size())
            return open_end(r);
        if (type == "IEND")
            return End{static_cast<std::size_t>(next), true};
        p = next;
    }
}

std::optional<End> jpeg_end(const Reader& r, std::size_t s) {
    u64 p = s + 2;
    while (true) {
        if (!r.has(p, 2))
            return open_end(r);
        if (r.u8(p) != 0xFF)
            return p == s + 2 ? std::nullopt : std::optional<End>(open_end(r));
        const std::uint8_t m = r.u8(p + 1);
        if (m == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        if (m == 0xD9)
            return End{static_cast<std::size_t>(p + 2), true};
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            p += 2;
            continue;
        }
        if (!r.has(p + 2, 2))
            return open_end(r);
        const u64 len = r.be(p + 2, 2);
        if (len < 2)
            return open_end(r);
        p = add(p + 2, len);
        if (m != 0xDA)
            continue;
        // Entropy-coded data: runs to the next marker that is not a stuffed byte or restart.
        while (true) {
            if (!r.has(p, 2))
                return open_end(r);
            if (r.u8(p) != 0xFF) {
                ++p;
                continue;
            }
            const std::uint8_t n = r.u8(p + 1);
            if (n == 0x00 || (n >= 0xD0 && n <= 0xD7))
                p += 2;
            else if (n == 0xFF)
                ++p;
            else
                break;
        }
    }
}

// Skips GIF data sub-blocks; false when the body ends first.
bool gif_sub_blocks(const Reader& r, u64& p) {
    while (true) {
        if (!r.has(p, 1))
            return false;
        const std::uint8_t n = r.u8(p);
        p += 1;
        if (n == 0)
            return true;
        p += n;
    }
}

std::optional<End> gif_end(const Reader& r, std::size_t s) {
    if (!r.has(s, 13))
        return open_end(r);
    const std::uint8_t flags = r.u8(s + 10);
    u64 p = s + 13;
    if (flags & 0x80)
        p += 3u << ((flags & 7) + 1);
    while (true) {
        if (!r.has(p, 1))
            return open_end(r);
        const std::uint8_t c = r.u8(p);
        if (c == 0x3B)
            return End{static_cast<std::size_t>(p + 1), true};
        if (c == 0x21) {
            p += 2;
        } else if (c == 0x2C) {
            if (!r.has(p, 10))
                return open_end(r);
            const std::uint8_t f = r.u8(p + 9);
            p += 10;
            if (f & 0x80)
                p += 3u << ((f & 7) + 1);
            p += 1;  // LZW minimum code size
        } else {
            return open_end(r);
        }
        if (!gif_sub_blocks(r, p))
            return open_end(r);
    }
}

std::optional<End> zip_end(const Reader& r, std::size_t s) {
    // A directory end is a file of its own only when the archive is empty; otherwise it is the
    // tail of an archive whose start is elsewhere.
    if (r.view().substr(s, 4) == std::string_view("PK\x05\x06", 4) &&
        (!r.has(s, 22) || r.le(s + 10, 2) != 0))
        return std::nullopt;
    const std::size_t e = r.view().find(std::string_view("PK\x05\x06", 4), s);
    if (e == std::string_view::npos || !r.has(e, 22))
        return open_end(r);
    return claimed(r, s, e + 22 + r.le(e + 20, 2) - s);
}

std::optional<End> pdf_end(const Reader& r, std::size_t s) {
    // The last end-of-file mark (incremental updates add more) before another document starts.
    std::size_t limit = r.view().find("%PDF-", s + 5);
    if (limit == std::string_view::npos)
        limit = r.size();
    const std::string_view doc = r.view().substr(0, limit);
    const std::size_t e = doc.rfind("%%EOF");
    if (e == std::string_view::npos || e < s)
        return open_end(r);
    std::size_t end = e + 5;
    if (end < limit && doc[end] == '\r')
        ++end;
    if (end < limit && doc[end] == '\n')
        ++end;
    return End{end, true};
}

std::optional<End> elf_end(const Reader& r, std::size_t s) {
    if (!r.has(s, 16))
        return open_end(r);
    const std::uint8_t cls = r.u8(s + 4), data = r.u8(s + 5);
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2))
        return std::nullopt;
    const bool wide = cls == 2, little = data == 1;
    const std::size_t header = wide ? 64 : 52;
    if (!r.has(s, header))
        return open_end(r);
    const auto at = [&](std::size_t off, int n) { return r.get(s + off, n, little); };
    const int word = wide ? 8 : 4;
    const u64 phoff = at(wide ? 0x20 : 0x1C, word), shoff = at(wide ? 0x28 : 0x20, word);
    const u64 phentsize = at(wide ? 0x36 : 0x2A, 2), phnum = at(wide ? 0x38 : 0x2C, 2);
    const u64 shentsize = at(wide ? 0x3A : 0x2E, 2), shnum = at(wide ? 0x3C : 0x30, 2);
    u64 end = header;
    if (phnum)
        end = std::max(end, add(phoff, mul(phnum, phentsize)));
    if (shnum)
        end = std::max(end, add(shoff, mul(shnum, shentsize)));
    // Segments and sections may lie past the header tables.
    for (u64 i = 0; i < phnum && phentsize >= (wide ? 0x28u : 0x14u); ++i) {
        const u64 e = add(phoff, mul(i, phentsize));
        if (!r.has(add(s, e), phentsize))
            break;
        const u64 off = at(e + (wide ? 8 : 4), word), size = at(e + (wide ? 0x20 : 0x10), word);
        end = std::max(end, add(off, size));
    }
    for (u64 i = 0; i < shnum && shentsize >= (wide ? 0x28u : 0x18u); ++i) {
        const u64 e = add(shoff, mul(i, shentsize));
        if (!r.has(add(s, e), shentsize))
            break;
        if (at(e + 4, 4) == 8)  // SHT_NOBITS occupies no file space
            continue;
        const u64 off = at(e + (wide ? 0x18 : 0x10), word),
                  size = at(e + (wide ? 0x20 : 0x14), word);
        end = std::max(end, add(off, size));
    }
    return claimed(r, s, end);
}

std::optional<End> pe_end(const Reader& r, std::size_t s) {
    if (!r.has(s, 0x40))
        return std::nullopt;
    const u64 pe = add(s, r.le(s + 0x3C, 4));
    // "MZ" is common in any data: only a real PE header makes it a file.
    if (!r.has(pe, 24) || r.view().substr(pe, 4) != std::string_view("PE\0\0", 4))
        return std::nullopt;
    const u64 sections = r.le(pe + 6, 2), optional_size = r.le(pe + 20, 2);
    const u64 table = pe + 24 + optional_size;
    u64 end = add(table, mul(sections, 40)) - s;
    for (u64 i = 0; i < sections; ++i) {
        const u64 e = table + i * 40;
        if (!r.has(e, 40))
            return open_end(r);
        const u64 raw_size = r.le(e + 16, 4), raw_ptr = r.le(e + 20, 4);
        if (raw_size)
            end = std::max(end, add(raw_ptr, raw_size));
    }
    return claimed(r, s, end);
}

std::optional<End> bmp_end(const Reader& r, std::size_t s) {
    if (!r.has(s, 18))
        return std::nullopt;
    const u64 size = r.le(s + 2, 4), reserved = r.le(s + 6, 4), dib = r.le(s + 14, 4);
    const bool known_dib =
        dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
    if (reserved != 0 || !known_dib || size < 14 + dib)
        return std::nullopt;
    return claimed(r, s, size);
}

std::optional<End> rest_end(const Reader& r, std::size_t s) {
    // A script or source text starts the body or a line (a part of a multipart body).
    if (s != 0 && r.view()[s - 1] != '\n')
        return std::nullopt;
    return End{r.size(), true};
}

std::optional<End> find_end(EndRule rule, const Reader& r, std::size_t s) {
    switch (rule) {
        case EndRule::png:
            return png_end(r, s);
        case EndRule::jpeg:
            return jpeg_end(r, s);
        case EndRule::gif:
            return gif_end(r, s);
        case EndRule::zip:
            return zip_end(r, s);
        case EndRule::pdf:
            return pdf_end(r, s);
        case EndRule::elf:
            return elf_end(r, s);
        case EndRule::pe:
            return pe_end(r, s);
        case EndRule::bmp:
            return bmp_end(r, s);
        case EndRule::rest:
            return rest_end(r, s);
    }
    return std::nullopt;
}

std::string safe_name(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 64))
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    return out.empty() ? "carved" : out;
}

struct Candidate {
    std::size_t start;
    std::size_t signature;
};

}  // namespace

CarveResult carve(std::string_view body, const SignatureTable& signatures,
                  const std::string& name_prefix, const CarveLimits& limits) {
    CarveResult result;
    const Reader r(body);
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const Signature& sig = signatures[i];
        if (sig.magic.empty())
            continue;
        for (std::size_t p = body.find(sig.magic, sig.offset); p != std::string_view::npos;
             p = body.find(sig.magic, p + 1)) {
            if (candidates.size() >= limits.max_candidates) {
                result.stopped_early = true;
                break;
            }
            candidates.push_back({p - sig.offset, i});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.start < b.start; });

    const std::string prefix = safe_name(name_prefix);
    // A complete file hides the matches inside it; an open one (truncated, or the rest of the
    // body) ends where the next file starts, so carved files never overlap.
    std::size_t hidden_until = 0;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t open = none;  // index in result.files
    std::size_t last_start = std::string_view::npos;
    u64 scanned = 0;
    const u64 budget = add(mul(body.size(), limits.work_factor), 1u << 20);
    for (const Candidate& c : candidates) {
        if ((c.start < hidden_until) || c.start == last_start)
            continue;
        if (result.files.size() >= limits.max_files || scanned > budget) {
            result.stopped_early = true;
            break;
        }
        const Signature& sig = signatures[c.signature];
        const std::optional<End> end = find_end(sig.end, r, c.start);
        scanned = add(scanned, end ? end->end - c.start : 64);
        if (!end)
            continue;
        last_start = c.start;
        if (open != none) {
            CarvedFile& f = result.files[open];
            f.length = c.start - f.offset;
            open = none;
        }
        CarvedFile f;
        f.file_type = sig.file_type;
        f.extension = sig.extension;
        f.offset = c.start;
        f.length = end->end - c.start;
        f.truncated = !end->complete;
        f.suggested_name = prefix + "_" + std::to_string(result.files.size() + 1) + "_at" +
                           std::to_string(c.start) + "." + sig.extension;
        const bool is_open = !end->complete || sig.end == EndRule::rest;
        if (is_open)
            open = result.files.size();
        else
            hidden_until = end->end;
        result.files.push_back(std::move(f));
    }
    for (CarvedFile& f : result.files)
        f.bytes.assign(body.substr(f.offset, f.length));
    return result;
}

std::vector<CarvedFile> extract_file(std::string_view body, const SignatureTable& signatures,
                                     const std::string& name_prefix) {
    return carve(body, signatures, name_prefix).files;
}

std::vector<CarvedFile> extract_file(const HttpRecord& record, const SignatureTable& signatures) {
    if (!record.file_data || record.file_data->empty())
        return {};
    const std::optional<std::string> body = text::hex_decode(*record.file_data);
    if (!body)
        throw ParseError("file_data is not hexadecimal text (" +
                         std::string(record.file_data->substr(0, 40)) + ")");
    std::string prefix = "carved";
    if (record.stream_id && !record.stream_id->empty())
        prefix = "stream" + *record.stream_id;
    if (record.http_type == "Response")
        prefix += "_response";
    else if (record.http_type == "Request")
        prefix += "_request";
    return extract_file(*body, signatures, prefix);
}

}  // namespace vorlane::dredgen
