// SPDX-License-Identifier: Apache-2.0
// vorlane-cli scan and geo: one JSON object per input line, one label per address.

#include <sstream>

#include <gmock/gmock.h>

#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane {
namespace {

using ::testing::HasSubstr;

std::vector<json::Value> json_lines(const std::string& out) {
    std::vector<json::Value> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        v.push_back(json::Value::parse(line));
    return v;
}

TEST(CollabCli, ScanWritesOneObjectPerTarget) {
    testing::TempDir dir;
    const auto input = dir.path() / "targets.txt";
    testing::write_file(input, "/index.html\r\n/a?q=%3Cscript%3E\n\n/x?id=1 union select 1\n");
    std::string out;
    ASSERT_EQ(testing::run_command(std::string(VORLANE_CLI) + " scan " + input.string(), &out), 0);
    const auto rows = json_lines(out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["target"], "/index.html");
    EXPECT_TRUE(rows[0]["result"].empty());
    EXPECT_EQ(rows[0]["summary"], "未检测到安全威胁");
    EXPECT_EQ(rows[1]["result"]["xss"][0]["rule_name"], "xss_script_tag");
    EXPECT_EQ(rows[1]["result"]["xss"][0]["matched"], "%3Cscript");
    EXPECT_EQ(rows[1]["result"]["xss"][0]["position"], "5");
    EXPECT_EQ(rows[1]["summary"], "检测到安全威胁 1 处：跨站脚本 1 处；最高危险等级：高危");
    EXPECT_EQ(rows[2]["target"], "");
    EXPECT_TRUE(rows[3]["result"].contains("sql_injection"));

    // Standard input, and a broken rule file is an error that names it.
    ASSERT_EQ(testing::run_command(
                  "echo ../../etc/passwd | " + std::string(VORLANE_CLI) + " scan -", &out),
              0);
    EXPECT_TRUE(json_lines(out).at(0)["result"].contains("path_traversal"));
    const auto rules = dir.path() / "bad.yaml";
    testing::write_file(rules, "rules:\n  - {type: t, name: bad, severity: low, pattern: '('}\n");
    EXPECT_EQ(
        testing::run_command(
            std::string(VORLANE_CLI) + " scan --rules " + rules.string() + " /dev/null 2>&1", &out),
        1);
    EXPECT_THAT(out, HasSubstr("rule 'bad': pattern '('"));
}

TEST(CollabCli, GeoPrintsOneLabelPerAddress) {
    const std::string db = std::string(VORLANE_TEST_MMDB_DIR) + "/city.mmdb";
    std::string out;
    ASSERT_EQ(
        testing::run_command(
            std::string(VORLANE_CLI) + " geo --db " + db + " 1.2.3.4 10.0.0.1 ::1 not-an-ip", &out),
        0);
    EXPECT_EQ(out, "1.2.3.4 中国 广东 深圳\n10.0.0.1 内网\n::1 本机\nnot-an-ip 无效地址\n");
    EXPECT_EQ(testing::run_command(
                  std::string(VORLANE_CLI) + " geo --db /nonexistent.mmdb " + "8.8.8.8 2>&1", &out),
              1);
    EXPECT_THAT(out, HasSubstr("'/nonexistent.mmdb' does not exist"));
    EXPECT_EQ(testing::run_command(std::string(VORLANE_CLI) + " geo 2>/dev/null"), 2);
}

TEST(CollabCli, RepositoryHoldsThePinnedDefaultDatabaseWithItsLicence) {
    // No registry at set-up: the database is part of the source tree, the very release the
    // update script pins, and labels public addresses by itself.
    const std::string data = std::string(VORLANE_SOURCE_DIR) + "/collab/data/";
    std::string pinned, actual;
    ASSERT_EQ(
        testing::run_command("sed -n 's/^sha256=//p' '" + data + "fetch_default_db.sh'", &pinned),
        0);
    ASSERT_EQ(testing::run_command("sha256sum '" + data + "geo-whois-asn-country.mmdb'", &actual),
              0);
    ASSERT_EQ(pinned.size(), 65u) << pinned;
    EXPECT_EQ(actual.substr(0, 64), pinned.substr(0, 64));
    EXPECT_THAT(testing::read_file(data + "NRO_LICENSE"),
                HasSubstr("Creative Commons Attribution 4.0 International License"));
    std::string out;
    ASSERT_EQ(testing::run_command("env -u VORLANE_GEOIP_DB -u VORLANE_DATA_DIR " +
                                       std::string(VORLANE_CLI) + " geo 8.8.8.8 2>&1",
                                   &out),
              0);
    EXPECT_EQ(out, "8.8.8.8 美国\n");
}

}  // namespace
}  // namespace vorlane
