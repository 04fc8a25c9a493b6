// SPDX-License-Identifier: Apache-2.0
#include "collab/outcome_signatures.h"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <pcre2.h>
#include <yaml-cpp/yaml.h>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::sentrel {
namespace detail {
extern const char* const default_outcome_signatures;
}  // namespace detail

namespace {

struct PcreDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Regex = std::unique_ptr<pcre2_code, PcreDeleter>;

struct Signature {
    std::string name, header;
    std::vector<std::string> types;
    Regex regex;
};

bool search(const pcre2_code* re, std::string_view text) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    if (!md)
        throw std::bad_alloc();
    const int rc =
        pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;  // a match limit reached counts as no match
}

Regex compile(const std::string& pattern, const std::string& where) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_DOTALL, &code, &offset, nullptr);
    if (!re) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof buf);
        throw ConfigError(where + ": pattern '" + pattern + "' does not compile at offset " +
                          std::to_string(offset) + ": " + reinterpret_cast<const char*>(buf));
    }
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
    return Regex(re);
}

std::string text_of(const YAML::Node& node, const char* key, const std::string& where,
                    bool required) {
    const YAML::Node v = node[key];
    if (!v) {
        if (required)
            throw ConfigError(where + ": missing '" + key + "'");
        return {};
    }
    if (!v.IsScalar())
        throw ConfigError(where + ": '" + key + "' must be text");
    return v.as<std::string>();
}

}  // namespace

struct ResponseSignatures::Impl {
    std::vector<Signature> telltales, blocks;
};

ResponseSignatures ResponseSignatures::from_text(const std::string& text,
                                                 const std::string& source) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw ConfigError("signature file '" + source + "' line " +
                          std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    if (!root.IsMap())
        throw ConfigError("signature file '" + source +
                          "': expected a mapping with 'telltales' and 'blocks' lists");
    auto impl = std::make_shared<Impl>();
    for (const char* list : {"telltales", "blocks"}) {
        const YAML::Node entries = root[list];
        if (!entries)
            continue;
        if (!entries.IsSequence())
            throw ConfigError("signature file '" + source + "': '" + list + "' must be a list");
        std::set<std::string> names;
        const bool telltale = std::string_view(list) == "telltales";
        for (const YAML::Node& e : entries) {
            const std::string at = "signature file '" + source + "' line " +
                                   std::to_string(e.Mark().line + 1) + " (" + list + ")";
            if (!e.IsMap())
                throw ConfigError(at + ": an entry must be a mapping");
            Signature s;
            s.name = text_of(e, "name", at, true);
            const std::string where = at + " '" + s.name + "'";
            if (telltale && !names.insert(s.name).second)
                throw ConfigError(where + ": the name is used twice");
            const std::string pattern = text_of(e, "pattern", where, true);
            if (pattern.empty())
                throw ConfigError(where + ": the pattern is empty");
            s.regex = compile(pattern, where);
            if (telltale) {
                if (const YAML::Node types = e["types"]) {
                    if (!types.IsSequence())
                        throw ConfigError(where + ": 'types' must be a list");
                    for (const YAML::Node& t : types)
                        s.types.push_back(t.as<std::string>());
                }
                impl->telltales.push_back(std::move(s));
            } else {
                s.header = text_of(e, "header", where, false);
                impl->blocks.push_back(std::move(s));
            }
        }
    }
    return ResponseSignatures(std::move(impl));
}

ResponseSignatures::ResponseSignatures(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

ResponseSignatures::ResponseSignatures() {
    if (const char* env = std::getenv("VORLANE_OUTCOME_SIGNATURES"); env && *env) {
        *this = ResponseSignatures(std::string(env));
        return;
    }
    static std::once_flag once;
    static std::shared_ptr<const Impl> builtin;
    std::call_once(once, [] {
        builtin = from_text(detail::default_outcome_signatures, "<built-in signatures>").impl_;
    });
    impl_ = builtin;
}

ResponseSignatures::ResponseSignatures(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("signature file '" + path + "' cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        throw ConfigError("signature file '" + path + "' cannot be read");
    impl_ = from_text(text.str(), path).impl_;
}

ResponseSignatures::~ResponseSignatures() = default;
ResponseSignatures::ResponseSignatures(ResponseSignatures&&) noexcept = default;
ResponseSignatures& ResponseSignatures::operator=(ResponseSignatures&&) noexcept = default;

std::string ResponseSignatures::telltale(std::string_view body,
                                         const std::vector<std::string>& types) const {
    if (body.empty())
        return {};
    body = body.substr(0, max_body);
    for (const Signature& s : impl_->telltales) {
        const bool speaks =
            s.types.empty() || std::any_of(types.begin(), types.end(), [&](const std::string& t) {
                return std::find(s.types.begin(), s.types.end(), t) != s.types.end();
            });
        if (speaks && search(s.regex.get(), body))
            return s.name;
    }
    return {};
}

std::string ResponseSignatures::block_marker(const HeaderMap* headers,
                                             std::string_view body) const {
    body = body.substr(0, max_body);
    for (const Signature& s : impl_->blocks) {
        if (s.header.empty()) {
            if (!body.empty() && search(s.regex.get(), body))
                return s.name;
            continue;
        }
        if (!headers)
            continue;
        for (const auto& [name, value] : *headers)
            if (text::ascii_iequals(name, s.header) && search(s.regex.get(), value))
                return s.name;
    }
    return {};
}

}  // namespace vorlane::sentrel
