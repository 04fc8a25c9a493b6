// SPDX-License-Identifier: Apache-2.0
// Reading the signature table.

#include <cctype>
#include <fstream>
#include <sstream>

#include "dredgen.h"
#include "model/error.h"
#include "model/text.h"
#include "signature_text.h"

namespace vorlane::dredgen {
namespace {

constexpr std::pair<EndRule, const char*> rule_names[] = {
    {EndRule::png, "png"}, {EndRule::jpeg, "jpeg"}, {EndRule::gif, "gif"},
    {EndRule::zip, "zip"}, {EndRule::pdf, "pdf"},   {EndRule::elf, "elf"},
    {EndRule::pe, "pe"},   {EndRule::bmp, "bmp"},   {EndRule::rest, "rest"},
};

// A magic longer than this is surely a mistake in the table.
constexpr std::size_t max_magic = 64;
constexpr std::size_t max_offset = 4096;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next white-space separated word of `line` from `pos`.
std::string_view next_word(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_blank(line[pos]))
        ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos]))
        ++pos;
    return line.substr(start, pos - start);
}

bool safe_name_part(std::string_view s) {
    if (s.empty() || s.size() > 32)
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

std::string end_rule_name(EndRule rule) {
    for (const auto& [r, name] : rule_names)
        if (r == rule)
            return name;
    return "rest";
}

EndRule end_rule_from_name(const std::string& name) {
    for (const auto& [r, n] : rule_names)
        if (name == n)
            return r;
    std::string known;
    for (const auto& [r, n] : rule_names)
        known += (known.empty() ? "" : ", ") + std::string(n);
    throw ConfigError("unknown end rule '" + name + "' (known: " + known + ")");
}

SignatureTable parse_signatures(std::string_view text, const std::string& source) {
    SignatureTable table;
    std::size_t line_number = 0;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        ++line_number;
        const auto fail = [&](const std::string& what) {
            std::string snippet(line.substr(0, 80));
            throw ConfigError(source + ":" + std::to_string(line_number) + ": " + what + " in '" +
                              snippet + "'");
        };
        std::size_t pos = 0;
        const std::string_view type = next_word(line, pos);
        if (type.empty() || type.front() == '#')
            continue;
        const std::string_view ext = next_word(line, pos);
        const std::string_view offset = next_word(line, pos);
        const std::string_view magic = next_word(line, pos);
        const std::string_view rule = next_word(line, pos);
        if (rule.empty())
            fail("expected type, extension, offset, magic and end rule");
        if (!safe_name_part(type))
            fail("the type must be 1 to 32 letters, digits, '_' or '-'");
        if (!safe_name_part(ext))
            fail("the extension must be 1 to 32 letters, digits, '_' or '-'");
        Signature sig;
        sig.file_type = std::string(type);
        sig.extension = std::string(ext);
        if (offset.empty() || offset.size() > 4 ||
            offset.find_first_not_of("0123456789") != std::string_view::npos)
            fail("the offset must be a whole number");
        sig.offset = std::stoul(std::string(offset));
        if (sig.offset > max_offset)
            fail("the offset is larger than " + std::to_string(max_offset));
        const auto bytes = text::hex_decode(magic);
        if (!bytes || bytes->empty() || magic.size() % 2 != 0)
            fail("the magic must be hexadecimal digit pairs");
        if (bytes->size() > max_magic)
            fail("the magic is longer than " + std::to_string(max_magic) + " bytes");
        sig.magic = *bytes;
        try {
            sig.end = end_rule_from_name(std::string(rule));
        } catch (const ConfigError& e) {
            fail(e.what());
        }
        sig.description = text::trim(line.substr(pos));
        table.push_back(std::move(sig));
    }
    if (table.empty())
        throw ConfigError(source + ": no signatures");
    return table;
}

SignatureTable load_signatures(const std::string& path) {
    if (path.empty())
        return default_signatures();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw IoError("cannot open signature table '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw IoError("cannot read signature table '" + path + "'");
    return parse_signatures(text.str(), path);
}

const SignatureTable& default_signatures() {
    static const SignatureTable table =
        parse_signatures(detail::default_signature_text, "built-in signatures");
    return table;
}

}  // namespace vorlane::dredgen
