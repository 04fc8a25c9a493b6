// SPDX-License-Identifier: Apache-2.0
#include "collab/corvane.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <stdlib.h>

#include "model/error.h"
#include "model/text.h"
#include "tests/support/test_support.h"

namespace vorlane::corvane {
namespace {

using ::testing::HasSubstr;

std::string db(const std::string& name) {
    return (std::filesystem::path(VORLANE_TEST_MMDB_DIR) / name).string();
}

struct Case {
    const char* address;
    const char* label;
};

void expect_labels(const Locator& l, const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(l.label(std::string(c.address)), c.label) << c.address;
}

// Decided before any lookup, with or without a database.
const std::vector<Case> builtin_cases = {
    {"127.0.0.1", "127.0.0.1 本机"},
    {"127.255.0.9", "127.255.0.9 本机"},
    {"::1", "::1 本机"},
    {"10.1.2.3", "10.1.2.3 内网"},
    {"172.16.5.4", "172.16.5.4 内网"},
    {"172.31.255.255", "172.31.255.255 内网"},
    {"192.168.1.1", "192.168.1.1 内网"},
    {"fd12:3456::1", "fd12:3456::1 内网"},
    {"fc00::1", "fc00::1 内网"},
    {"::ffff:10.0.0.1", "::ffff:10.0.0.1 内网"},
    {"::ffff:127.0.0.1", "::ffff:127.0.0.1 本机"},
    {"0.0.0.0", "0.0.0.0 保留地址"},
    {"100.64.0.1", "100.64.0.1 保留地址"},
    {"169.254.1.1", "169.254.1.1 保留地址"},
    {"192.0.2.1", "192.0.2.1 保留地址"},
    {"198.18.0.1", "198.18.0.1 保留地址"},
    {"198.51.100.7", "198.51.100.7 保留地址"},
    {"203.0.113.9", "203.0.113.9 保留地址"},
    {"224.0.0.1", "224.0.0.1 保留地址"},
    {"240.0.0.1", "240.0.0.1 保留地址"},
    {"255.255.255.255", "255.255.255.255 保留地址"},
    {"::", ":: 保留地址"},
    {"fe80::1", "fe80::1 保留地址"},
    {"fe80::1%eth0", "fe80::1%eth0 保留地址"},
    {"ff02::1", "ff02::1 保留地址"},
    {"2001:db8::1", "2001:db8::1 保留地址"},
};

TEST(CorvaneBuiltin, RangesAndUnknownWithoutDatabase) {
    const Locator none;
    expect_labels(none, builtin_cases);
    expect_labels(none, {{"8.8.8.8", "8.8.8.8 未知"},
                         {"172.32.0.1", "172.32.0.1 未知"},
                         {"2001:4860::8888", "2001:4860::8888 未知"}});
    EXPECT_EQ(none.database_path(), "");
}

// A malformed client field must never stop a log run.
TEST(CorvaneBuiltin, TextThatIsNotAnAddressGetsALabel) {
    const Locator none;
    EXPECT_EQ(none.label(std::nullopt), "Unknown");
    expect_labels(none, {{"-", "- 无效地址"},
                         {"example.com", "example.com 无效地址"},
                         {"", "无效地址"},
                         {"   ", "无效地址"},
                         {" 8.8.8.8 ", "8.8.8.8 未知"},
                         {"1.2.3", "1.2.3 无效地址"},
                         {"999.1.1.1", "999.1.1.1 无效地址"},
                         {"1.2.3.4:8080", "1.2.3.4:8080 无效地址"},
                         {"::ffff:999.0.0.1", "::ffff:999.0.0.1 无效地址"}});
    const std::string bad = "\xff\xfe" + std::string(500, 'x');
    const std::string label = none.label(bad);
    EXPECT_TRUE(text::is_valid_utf8(label));
    EXPECT_LT(label.size(), 200u);
}

TEST(CorvaneDatabase, CityDatabaseGivesCountryRegionAndCity) {
    const Locator city(db("city.mmdb"));
    EXPECT_EQ(city.database_type(), "Vorlane-Test-City");
    expect_labels(city, builtin_cases);  // the database's own (wrong) entries are never used
    expect_labels(city, {
                            {"1.2.3.4", "1.2.3.4 中国 广东 深圳"},
                            {"::ffff:1.2.3.4", "::ffff:1.2.3.4 中国 广东 深圳"},
                            {"1.2.4.5", "1.2.4.5 中国 北京"},  // city named like its region
                            {"8.8.8.8", "8.8.8.8 美国"},
                            {"2001:4860::8888", "2001:4860::8888 美国"},
                            {"81.2.69.1", "81.2.69.1 英国 England London"},  // ICU, then English
                            {"5.5.5.5", "5.5.5.5 未知"},
                            {"2a00::1", "2a00::1 未知"},
                        });
}

TEST(CorvaneDatabase, CountryCodeDatabaseUsesIcuNames) {
    const Locator country(db("country.mmdb"));
    expect_labels(country, {{"8.8.8.8", "8.8.8.8 美国"},
                            {"1.1.1.1", "1.1.1.1 澳大利亚"},
                            {"2400:cb00::1", "2400:cb00::1 日本"},
                            {"192.168.0.1", "192.168.0.1 内网"},
                            {"9.9.9.9", "9.9.9.9 未知"}});
    const Locator v4(db("v4only.mmdb"));
    expect_labels(v4, {{"8.8.8.8", "8.8.8.8 美国"}, {"2001:4860::1", "2001:4860::1 未知"}});
}

TEST(CorvaneDatabase, UnusableDatabasesAreRefusedNamingThePath) {
    EXPECT_THROW_MSG(Locator(db("asn.mmdb")), ConfigError,
                     "asn.mmdb' (type \"GeoLite2-ASN\") holds no country or city data");
    EXPECT_THROW_MSG(Locator(db("missing.mmdb")), ConfigError, "missing.mmdb' does not exist");
    EXPECT_THROW_MSG(Locator(VORLANE_TEST_MMDB_DIR), ConfigError, "' is not a file");

    testing::TempDir dir;
    const auto junk = (dir.path() / "junk.mmdb").string();
    testing::write_file(junk, std::string(4096, '\x5a'));
    EXPECT_THROW_MSG(Locator{junk}, ConfigError, "junk.mmdb': not a readable MaxMind DB file");

    const std::string good = testing::read_file(db("city.mmdb"));
    const auto truncated = (dir.path() / "truncated.mmdb").string();
    testing::write_file(truncated, good.substr(0, good.size() / 2));
    EXPECT_THROW_MSG(Locator{truncated}, ConfigError, "truncated.mmdb'");

    // Valid metadata over a search tree whose records point outside the file.
    std::string broken = good;
    for (std::size_t i = 0; i < 600; ++i)
        broken[i] = '\xff';
    const auto tree = (dir.path() / "tree.mmdb").string();
    testing::write_file(tree, broken);
    EXPECT_THROW_MSG(Locator{tree}, ConfigError, "tree.mmdb' is corrupt");
}

TEST(CorvaneDatabase, SameAddressSameTextFromManyThreads) {
    const Locator city(db("city.mmdb"));
    const std::vector<std::string> addresses = {"1.2.3.4",      "8.8.8.8", "10.0.0.1",      "-",
                                                "2001:4860::1", "5.5.5.5", "::ffff:1.2.3.9"};
    std::vector<std::string> expected;
    for (const auto& a : addresses)
        expected.push_back(city.label(a));
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round)
                for (std::size_t i = 0; i < addresses.size(); ++i)
                    if (city.label(addresses[i]) != expected[i])
                        ++bad[t];
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(bad[t], 0);
}

// The process-wide database is set up once per process, so each case runs in a child.
TEST(CorvaneProcessDeathTest, ConfiguredDatabaseIsUsed) {
    EXPECT_EXIT(
        {
            ::setenv("VORLANE_GEOIP_DB", db("city.mmdb").c_str(), 1);
            initialise();
            const bool ok = Offline_IP_query(std::string("1.2.3.4")) == "1.2.3.4 中国 广东 深圳" &&
                            Offline_IP_query(std::nullopt) == "Unknown";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CorvaneProcessDeathTest, MissingConfiguredDatabaseIsAClearError) {
    EXPECT_EXIT(
        {
            ::setenv("VORLANE_GEOIP_DB", "/nonexistent/geo.mmdb", 1);
            int errors = 0;
            for (int i = 0; i < 2; ++i) {
                try {
                    initialise();
                } catch (const ConfigError& e) {
                    errors +=
                        std::string(e.what()).find("/nonexistent/geo.mmdb") != std::string::npos;
                }
            }
            try {
                (void)Offline_IP_query(std::string("8.8.8.8"));
            } catch (const ConfigError&) {
                ++errors;
            }
            std::exit(errors == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CorvaneProcessDeathTest, NoDefaultDatabaseWarnsOnceAndStillLabels) {
    const testing::TempDir empty;
    const auto one_warning = [](const std::string& err) {
        std::size_t warnings = 0;
        for (auto p = err.find("warning"); p != std::string::npos; p = err.find("warning", p + 1))
            ++warnings;
        return warnings == 1 && err.find("VORLANE_GEOIP_DB") != std::string::npos;
    };
    EXPECT_EXIT(
        {
            ::unsetenv("VORLANE_GEOIP_DB");
            ::setenv("VORLANE_DATA_DIR", empty.path().c_str(), 1);
            const bool ok = Offline_IP_query(std::string("8.8.8.8")) == "8.8.8.8 未知" &&
                            Offline_IP_query(std::string("10.0.0.1")) == "10.0.0.1 内网";
            initialise();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Matcher<const std::string&>(::testing::Truly(one_warning)));
}

TEST(CorvaneProcessDeathTest, SettingReplacesTheDatabase) {
    EXPECT_EXIT(
        {
            ::setenv("VORLANE_GEOIP_DB", db("country.mmdb").c_str(), 1);
            const bool before = Offline_IP_query(std::string("1.2.3.4")) == "1.2.3.4 未知";
            initialise(db("city.mmdb"));
            const bool after = Offline_IP_query(std::string("1.2.3.4")) == "1.2.3.4 中国 广东 深圳";
            std::exit(before && after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CorvaneDefaults, DataDirectoryOverridesTheSearch) {
    ::setenv("VORLANE_DATA_DIR", "/opt/vorlane-data", 1);
    const auto only = default_database_locations();
    ::unsetenv("VORLANE_DATA_DIR");
    EXPECT_EQ(only, std::vector<std::string>{"/opt/vorlane-data/geo-whois-asn-country.mmdb"});
    const auto usual = default_database_locations();
    ASSERT_GE(usual.size(), 2u);
    EXPECT_THAT(usual.front(), HasSubstr("share/vorlane/geo-whois-asn-country.mmdb"));
}

}  // namespace
}  // namespace vorlane::corvane
