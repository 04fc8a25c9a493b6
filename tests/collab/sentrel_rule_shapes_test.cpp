// SPDX-License-Identifier: Apache-2.0
// The built-in rules match the shape of an attack, not its words: prose that mentions shell
// commands, system files or SQL keywords stays clean, while the payloads built from the same
// words are found and rated high or critical.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "collab/sentrel.h"

namespace vorlane::sentrel {
namespace {

const SecurityScanner& scanner() {
    static const SecurityScanner s;
    return s;
}

std::vector<std::string> rules_of(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [type, matches] : r)
        for (const auto& m : matches)
            out.push_back(m.rule_name + "/" + m.severity);
    return out;
}

// Position on the rule file's scale, lowest first.
int rank(const std::string& severity) {
    const std::vector<std::string> scale = {"info", "low", "medium", "high", "critical"};
    return static_cast<int>(std::find(scale.begin(), scale.end(), severity) - scale.begin());
}

int worst_severity(const ScanResult& r) {
    int worst = -1;
    for (const auto& [type, matches] : r)
        for (const auto& m : matches)
            worst = std::max(worst, rank(m.severity));
    return worst;
}

const int low = rank("low");
const int high = rank("high");

struct Clean {
    const char* target;
    bool allow_low;  // a low-rated hint is acceptable; anything above is a false alarm
};

TEST(SentrelRuleShapes, ProseAndApplicationValuesStayClean) {
    const Clean cases[] = {
        // shell snippets in backticks inside prose
        {"/p?comment=install%20`libbz2-dev`%20and%20try%20again", false},
        {"/p?comment=run%20`cat%20/etc/fstab`%20to%20see%20the%20mounts", false},
        {"/p?comment=Tom%20%26%20more%20friends", false},
        // English with quotes and SQL words
        {"/p?comment=it's%20there%20if%20you%20select%20the%20one%20from%20the%20menu", false},
        {"/p?comment=I'd%20say%20it's%20'fine'%20and%20so%20is%20the%20rest", false},
        {"/p?comment=we%20use%20%60npm%20install%60%20and%20%60make%60%20to%20build", false},
        {"/p?comment=run%20%60ls%20-la%60%20in%20your%20terminal", false},
        {"/p?comment=Choose%20one;%20more%20options%20are%20listed%20later", false},
        {"/p?comment=Costs%20($price)%20vary%20by%20region", false},
        // words that name functions, followed by a remark in brackets
        {"/p?comment=Please%20include%20(if%20possible)%20a%20photo", false},
        {"/p?comment=Set%20an%20alert%20(daily)%20for%20new%20listings", false},
        {"/p?comment=eval%20(evaluation)%20results%20due%20Friday", false},
        {"/p?comment=email%20me%20@(work)%20or%20at%20home", false},
        {"/p?comment=do%20you%20like%20'cats'%20or%20'dogs'%20more", false},
        {"/p?comment=his%20login%20was%20'admin'%20--%20or%20so%20he%20said", false},
        {"/p?comment=room%20'%2312'%20is%20booked", false},
        {"/p?comment=select%20all%20that%20apply%20from%20the%20list%20below", false},
        {"/p?comment=the%20score%20was%201%20or%202", false},
        {"/p?comment=please%20delete%20from%20my%20account%20the%20old%20address", false},
        // text with line breaks and a colon is not a header
        {"/p?msg=Line%20one%0D%0A%0D%0ALine%20two", true},
        {"/p?msg=Hello%0ANote:%20bring%20a%20towel", true},
        {"/p?mirror=ftp://mirror.example.org/pub/", true},
        // an OData filter: quoted literals joined by "and"
        {"/odata/Items?$filter=Subsys%20eq%20'JE'%20and%20Ref%20eq%20'X'", true},
        // a doubly encoded URL in a parameter: %252F is a slash, there are no dots
        {"/ads?u=https%253A%252F%252Fexample.com%252Fpath%252Fpage", false},
        // field names and values that are also command or file names
        {"/p?sort=id&order=asc", false},
        {"/p?color=shadow&field=passwd", false},
        {"/index.php?m=admin&c=index&a=login&pc_hash=", true},
        {"/misc/Title.php.txt", true},
        {"/p?next=/home&tab=/users", true},
        {"/host-manager/images/asf-logo.svg", true},
    };
    for (const auto& c : cases) {
        const auto r = scanner().scan_url(std::string(c.target));
        if (c.allow_low) {
            EXPECT_LE(worst_severity(r), low)
                << c.target << " -> " << testing::PrintToString(rules_of(r));
        } else {
            EXPECT_TRUE(r.empty()) << c.target << " -> " << testing::PrintToString(rules_of(r));
        }
    }
}

struct Attack {
    const char* rule;
    const char* target;
};

TEST(SentrelRuleShapes, AttackShapesAreFoundAndRatedHigh) {
    const Attack cases[] = {
        // script functions reached without a plain call
        {"xss_indirect_call", "/p?q=[1].find(alert)"},
        {"xss_indirect_call", "/p?q=top[/al/.source%2B/ert/.source](1)"},
        {"xss_indirect_call", "/p?q=top[/al/.source+/ert/.source](1)"},
        {"xss_indirect_call", "/p?q=a=alert,a(1)"},
        {"xss_indirect_call", "/p?q=(alert)(1)"},
        {"xss_indirect_call", "/p?q=window['al'%2B'ert'](1)"},
        {"xss_indirect_call", "/p?q=alert.call(null,1)"},
        {"xss_indirect_call", "/p?q={onerror=alert}throw%201"},
        {"xss_indirect_call", "/p?q=[alert][0](1)"},
        {"xss_indirect_call", "/p?q=location=name"},
        {"xss_indirect_call", "/p?q=Function('ale'%2B'rt(1)')()"},
        {"xss_indirect_call", "/p?q=x=alert;x(1)"},
        // whole SQL statements as a value
        {"sqli_statement", "/p?id=insert%20into%20users%20values%20(1,'a')"},
        {"sqli_statement", "/p?id=delete%20from%20users%20where%201=1"},
        {"sqli_statement", "/p?id=drop%20table%20users"},
        // command substitution in a shell context
        {"cmdi_command_substitution", "/ping?host=`id`"},
        {"cmdi_command_substitution", "/ping?host=127.0.0.1`cat%20/etc/passwd`"},
        {"cmdi_command_substitution", "/ping?host=x$(whoami)"},
        {"cmdi_command_substitution", "/p?q=`cat%20/etc/fstab`"},
        {"cmdi_separator_command", "/ping?host=;ls%20-la"},
        {"cmdi_separator_command", "/ping?host=127.0.0.1|id"},
        {"cmdi_separator_command", "/ping?host=x%0Acat%20/etc/passwd"},
        // system files where a path is read
        {"traversal_system_file", "/download?file=../../../etc/passwd"},
        {"traversal_system_file", "/download?file=/etc/shadow"},
        {"traversal_system_file", "/p?f=file:///etc/passwd"},
        {"traversal_system_file", "/p?f=php://filter/resource=/etc/passwd"},
        {"traversal_system_file", "/etc/passwd"},
        // a quote closed, then SQL structure
        {"sqli_quote_keyword", "/item?id=1'%20union%20select%201,2--"},
        {"sqli_quote_keyword", "/item?id=1'%20order%20by%203--"},
        {"sqli_quote_keyword", "/login?u=admin'%20and%201=1--"},
        {"sqli_quote_keyword", "/item?id=1'%20waitfor%20delay%20'0:0:5'--"},
        {"sqli_stacked_query", "/item?id=1';%20exec%20xp_cmdshell%20'dir'--"},
        {"sqli_quote_comment", "/login?u=admin'--"},
        {"sqli_quote_comment", "/login?u=admin'%23"},
        {"php_code", "/p?x=system('id')"},
        {"xss_script_sink", "/p?q=alert(1)"},
        {"ssti_expression", "/p?q=@(7*7)"},
        {"crlf_header_injection", "/go?to=%0d%0aSet-Cookie:session=evil"},
        {"ssrf_scheme", "/fetch?url=gopher://127.0.0.1:6379/_INFO"},
        // dots in an evasive encoding
        {"traversal_encoded_dots", "/a?f=%252e%252e%252fetc%252fpasswd"},
        {"traversal_encoded_dots", "/a?f=%c0%ae%c0%ae/etc/passwd"},
        {"traversal_encoded_dots", "/a?f=..%2f..%2fetc%2fpasswd"},
    };
    for (const auto& c : cases) {
        const auto r = scanner().scan_url(std::string(c.target));
        const auto found = rules_of(r);
        bool hit = false;
        for (const auto& [type, matches] : r)
            for (const auto& m : matches)
                if (m.rule_name == c.rule) {
                    hit = true;
                    EXPECT_GE(rank(m.severity), high) << c.target;
                }
        EXPECT_TRUE(hit) << c.rule << " on " << c.target << " -> " << testing::PrintToString(found);
    }
}

}  // namespace
}  // namespace vorlane::sentrel
