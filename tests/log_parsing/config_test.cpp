// SPDX-License-Identifier: Apache-2.0
// load_config and the shipped catalogue.

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"

namespace vorlane::lumeno {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

Config load_text(const TempDir& dir, const std::string& yaml) {
    const auto path = (dir.path() / "config.yaml").string();
    write_file(path, yaml);
    return load_config(path);
}

TEST(LoadConfig, KeepsCatalogueOrderAndTurnsPlainParsersIntoMappings) {
    TempDir dir;
    const Config c = load_text(dir,
                               "other: [1, 2]\n"
                               "log_formats:\n  zeta: 'z'\n  alpha: 'a'\n  mid: 'm'\n"
                               "parsers:\n  access_log: '(?<ip>\\S+)'\n"
                               "  iis_log:\n    pattern: '(?P<path>/\\S*)'\n    note: kept\n");
    std::vector<std::string> names;
    for (const auto& [name, p] : c.compiled_log_formats)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    ASSERT_NE(c.parser("access_log"), nullptr);
    EXPECT_EQ(c.parser("access_log")->pattern, "(?<ip>\\S+)");
    ASSERT_TRUE(c.parser("access_log")->compiled_pattern);
    EXPECT_EQ(c.parser("iis_log")->pattern, "(?P<path>/\\S*)");
    EXPECT_EQ(c.keys, (std::vector<std::string>{"other", "log_formats", "parsers"}));

    // Python-style groups are read by name.
    MatchResult m;
    ASSERT_TRUE(c.parser("iis_log")->compiled_pattern->match("/a/b c", m));
    EXPECT_EQ(m.group("path"), OptText("/a/b"));
}

TEST(LoadConfig, WithoutSectionsLoadsEmpty) {
    TempDir dir;
    const Config c = load_text(dir, "unrelated: 1\n");
    EXPECT_TRUE(c.compiled_log_formats.empty());
    EXPECT_TRUE(c.parsers.empty());
}

TEST(LoadConfig, FailuresNameTheFileAndTheEntry) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"", "top level is not a mapping"},
        {"- a\n- b\n", "top level is not a mapping"},
        {"log_formats: [a, b]\n", "\"log_formats\" is not a mapping"},
        {"parsers: 'x'\n", "\"parsers\" is not a mapping"},
        {"log_formats:\n  nginx_access: '(unclosed'\n", "log_formats: 'nginx_access'"},
        {"log_formats:\n  nginx_access: 42\n", "'nginx_access': the pattern is not text"},
        {"log_formats:\n  nginx_access:\n", "the pattern is not text"},
        {"parsers:\n  access_log:\n    note: x\n", "parsers: 'access_log': no \"pattern\""},
        {"parsers:\n  iis_log: '[a-'\n", "parsers: 'iis_log'"},
        {"log_formats: {a: 'x'\n", "not valid YAML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        TempDir dir;
        EXPECT_THROW_MSG(load_text(dir, c.yaml), ConfigError, c.message);
        EXPECT_THROW_MSG(load_text(dir, c.yaml), ConfigError, "config.yaml");
    }
}

TEST(LoadConfig, UnreadableOrUndecodableFiles) {
    TempDir dir;
    EXPECT_THROW_MSG(load_config((dir.path() / "none.yaml").string()), IoError, "none.yaml");
    EXPECT_THROW_MSG(load_text(dir, "a: 1\nb: '\xff'\n"), DecodeError, "config.yaml:2");
}

TEST(LoadConfig, ShippedCatalogueHasEveryLogTypeAndParser) {
    const Config c = load_config(vorlane::testing::shipped_config());
    for (const char* name : {"apache_access", "nginx_access", "tomcat_access_log", "f5_healthcheck",
                             "json_log", "haproxy_access", "iis_log"})
        EXPECT_EQ(c.compiled_log_formats.count(name), 1u) << name;
    const std::pair<const char*, std::vector<const char*>> parsers[] = {
        {"access_log", {"ip", "time", "path", "method", "status_code", "user_agent"}},
        {"haproxy_access", {"ip", "path", "method", "status_code", "frontend", "backend", "size"}},
        {"iis_log", {"path", "method", "status_code", "client_ip", "user_agent"}},
    };
    for (const auto& [name, groups] : parsers) {
        ASSERT_NE(c.parser(name), nullptr) << name;
        for (const char* g : groups)
            EXPECT_TRUE(c.parser(name)->compiled_pattern->has_group(g));
    }
}

TEST(Pattern, IsAnchoredAndBoundedOnHostileInput) {
    const Pattern p("(?<w>b+)");
    EXPECT_FALSE(p.matches("abbb"));  // would match from the second character only
    EXPECT_TRUE(p.matches("bbba"));
    // Exponential backtracking is cut off by the match limit: the line counts as not matching.
    const Pattern evil("(a+)+$");
    EXPECT_FALSE(evil.matches(std::string(40, 'a') + "!"));
}

}  // namespace
}  // namespace vorlane::lumeno
