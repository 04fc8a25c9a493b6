// SPDX-License-Identifier: Apache-2.0
#pragma once
// The scanner's verdict on one request as the URL table keeps it: a summary text that is a key of
// UrlEntry::danger. A request without findings is counted under one fixed key, so whether a key
// stands for findings is asked here, never by comparing display texts where it is read.

#include <string>
#include <string_view>
#include <utility>

namespace vorlane {

// The key, and the text shown, of requests the scanner found nothing in. It is data: tables,
// their JSON and the logic that reads them depend on these exact bytes.
inline constexpr std::string_view no_finding_key = "未检测到安全威胁";

// Whether a key of UrlEntry::danger counts requests with findings.
inline bool is_finding(std::string_view summary_key) {
    return summary_key != no_finding_key;
}

// One verdict: clean, or findings with the text that describes them.
class ScanSummary {
public:
    // A request without findings.
    ScanSummary() : key_(no_finding_key) {}
    // A request with findings; `description` is their summary text.
    static ScanSummary findings(std::string description) {
        return ScanSummary(std::move(description));
    }

    bool is_clean() const { return !is_finding(key_); }
    // The key under which the request is counted in UrlEntry::danger.
    const std::string& key() const { return key_; }

private:
    explicit ScanSummary(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace vorlane
