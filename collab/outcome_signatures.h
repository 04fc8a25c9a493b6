// SPDX-License-Identifier: Apache-2.0
#pragma once
// The response signatures that tell what became of a flagged request: telltales of a working
// attack in an answer's body, and the block marks of web application firewalls
// (outcome_signatures.yaml; docs/outcomes.md).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace vorlane::sentrel {

class [[gnu::visibility("default")]] ResponseSignatures {
public:
    // The file named by VORLANE_OUTCOME_SIGNATURES, else the built-in signatures. Compiled once
    // per process for the built-in ones.
    ResponseSignatures();
    // The signatures of a YAML file; throws ConfigError naming the file, the entry and the
    // pattern.
    explicit ResponseSignatures(const std::string& path);
    // Signatures from YAML text; `source` names it in errors.
    static ResponseSignatures from_text(const std::string& text, const std::string& source);
    ~ResponseSignatures();
    ResponseSignatures(ResponseSignatures &&) noexcept;
    ResponseSignatures& operator=(ResponseSignatures&&) noexcept;

    // The name of the first telltale found in `body` that speaks for one of `types` (or for
    // every type), or "". Looks at the first max_body bytes.
    std::string telltale(std::string_view body, const std::vector<std::string>& types) const;
    // The name of the firewall whose block mark the answer carries, or "".
    std::string block_marker(const HeaderMap* headers, std::string_view body) const;

    static constexpr std::size_t max_body = std::size_t{1} << 20;

    struct Impl;

private:
    explicit ResponseSignatures(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace vorlane::sentrel
