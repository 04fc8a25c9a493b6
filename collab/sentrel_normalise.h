// SPDX-License-Identifier: Apache-2.0
#pragma once
// The decoding a WAF applies before it matches: attackers encode, rules are written against the
// decoded text. Every byte of the decoded text remembers where its source token starts in the
// original target, so findings can be reported against the text the analyst sees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::sentrel::detail {

// The decoding steps that changed a text, as bits; a scan keeps these and spells them out only
// for a finding (trail_text).
enum Step : std::uint16_t {
    step_percent = 1u << 0,    // %XX (or "+" as a blank), counted in Trail::percent_rounds
    step_percent_u = 1u << 1,  // IIS's %uXXXX
    step_overlong = 1u << 2,   // overlong UTF-8 forms of ASCII
    step_html = 1u << 3,       // HTML character references
    step_fold = 1u << 4,       // NFKC compatibility forms (full-width and the like)
    step_js = 1u << 5,         // JavaScript \xXX and \uXXXX escapes
    step_backslash = 1u << 6,  // backslash read as slash
    step_nul = 1u << 7,        // NUL bytes dropped
    step_comment = 1u << 8,    // SQL comments removed
};

struct Trail {
    std::uint16_t steps = 0;
    std::uint8_t percent_rounds = 0;
    bool operator==(const Trail&) const = default;
};

// The steps of `t` in their fixed order, joined by " → "; "as received" when there are none.
std::string trail_text(Trail t);

// A text that rules are matched against. origin[i] is the offset in the original target of the
// token that produced text[i]; an empty origin means the identity (the text is the original).
struct Variant {
    std::string text;
    std::vector<std::uint32_t> origin;

    std::uint32_t origin_of(std::size_t i) const {
        return origin.empty() ? static_cast<std::uint32_t>(i) : origin[i];
    }
};

// The texts of one target that rules are matched against.
struct Normalised {
    // Percent-decoding (%XX, %uXXXX, "+" as a blank), overlong UTF-8 folded to ASCII, HTML
    // character references decoded and compatibility forms folded (NFKC: ＜ as <, ．as .),
    // repeated until nothing changes or a bound is met; then backslash read as slash and NUL
    // bytes dropped.
    Variant decoded;
    // `decoded` with /* ... */ comments replaced by a blank and MySQL's /*!NNNNN ... */ opened,
    // as the SQL engine reads it. Only filled when decoded holds a comment: HTML does not know
    // /* */, so a payload hidden inside one must still be matched in `decoded`.
    Variant uncommented;
    Trail trail;                      // what made `decoded`; `uncommented` adds step_comment
    bool decoded_is_original = true;  // decoding changed nothing: match the original
    bool has_uncommented = false;
    // The target holds escapes or UTF-7, which rules on the raw target look for.
    bool raw_worthy = false;
};

// Fills `out` for `target`, reusing its buffers.
void normalise(std::string_view target, Normalised& out);

// The span of the original target that produced [begin, end) of `v`.
struct Span {
    std::size_t begin, end;
};
Span original_span(const Variant& v, std::size_t begin, std::size_t end, std::size_t original_size);

}  // namespace vorlane::sentrel::detail
