// SPDX-License-Identifier: Apache-2.0
// The Debian package works from its own files: built by cpack from this build tree and unpacked
// into a scratch root (package.build), its programs must find their libraries through RPATH
// alone, find their data where it is installed, and the desktop entry must start the window in
// a working folder of the user's own.

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

namespace {

const fs::path scratch = VORLANE_PACKAGE_SCRATCH;
const fs::path root = scratch / "root";
const fs::path usr = root / "usr";
constexpr bool has_window = VORLANE_PACKAGE_HAS_WINDOW;
constexpr const char* geo_database = "geo-whois-asn-country.mmdb";

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
std::string quote(const fs::path& p) {
    return quote(p.string());
}

// Nothing from the build environment may help the installed programs find their parts.
const std::string clean_env =
    "env -u LD_LIBRARY_PATH -u LD_PRELOAD -u VORLANE_CONFIG -u VORLANE_RULES -u VORLANE_GEOIP_DB "
    "-u VORLANE_DATA_DIR -u VORLANE_WORKDIR ";

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command line in `dir`, keeping standard error apart.
Result run_in(const fs::path& dir, const std::string& command) {
    TempDir errors;
    const fs::path err_file = errors.path() / "stderr";
    Result r;
    r.status = run_command("cd " + quote(dir) + " && " + command + " 2>" + quote(err_file), &r.out);
    std::error_code ec;
    if (fs::exists(err_file, ec))
        r.err = read_file(err_file);
    return r;
}

fs::path the_deb() {
    std::vector<fs::path> debs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch / "out", ec))
        if (e.path().extension() == ".deb")
            debs.push_back(e.path());
    if (debs.size() != 1)
        throw std::runtime_error("expected one .deb in " + (scratch / "out").string() +
                                 " (run the package.build test first)");
    return debs.front();
}

std::string control_field(const std::string& field) {
    std::string out;
    run_command("dpkg-deb -f " + quote(the_deb()) + " " + field, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<std::string> package_names(const std::string& depends) {
    std::vector<std::string> names;
    static const std::regex name_re(R"((^|[,|]\s*)([a-z0-9][a-z0-9.+-]*))");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name_re), end; it != end; ++it)
        names.push_back((*it)[2]);
    return names;
}

// The command names that `vorlane-cli --help` lists.
std::vector<std::string> cli_commands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream in(help);
    std::string line;
    bool listing = false;
    static const std::regex entry(R"(^  ([a-z][a-z0-9-]*)\b)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line == "Commands:")
            listing = true;
        else if (line.empty())
            listing = false;
        else if (listing && std::regex_search(line, m, entry))
            names.push_back(m[1]);
    }
    return names;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

std::string desktop_key(const std::string& entry, const std::string& key) {
    std::smatch m;
    if (std::regex_search(entry, m, std::regex("(^|\n)" + key + "=([^\n]*)")))
        return m[2];
    return {};
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(usr))
            FAIL() << "no unpacked package in " << root << ": the package.build test failed";
    }
};

TEST_F(PackageTest, ControlFieldsNameTheRunTimePackages) {
    EXPECT_EQ(control_field("Package"), "vorlane");
    EXPECT_EQ(control_field("Version"), VORLANE_PACKAGE_VERSION);
    const std::string arch = control_field("Architecture");
    EXPECT_EQ(the_deb().filename().string(),
              std::string("vorlane_") + VORLANE_PACKAGE_VERSION + "_" + arch + ".deb");

    const std::string depends = control_field("Depends");
    const auto names = package_names(depends);
    std::vector<std::string> wanted = {"tshark",         "libc6",        "libstdc++6",
                                       "libyaml-cpp0.7", "libpcre2-8-0", "libvectorscan5",
                                       "libmaxminddb0",  "libcurl4",     "libexpat1",
                                       "zlib1g",         "libzstd1"};
    if (has_window)
        wanted.insert(wanted.end(), {"libqt6core6", "libqt6gui6", "libqt6widgets6"});
    for (const auto& w : wanted)
        EXPECT_NE(std::find(names.begin(), names.end(), w), names.end())
            << w << " missing from Depends: " << depends;
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind("libicu", 0) == 0;
    })) << depends;
    for (const auto& n : names)
        EXPECT_FALSE(n.ends_with("-dev")) << "a build-time package in Depends: " << n;
}

TEST_F(PackageTest, FilesFollowTheInstalledLayout) {
    std::string listing;
    ASSERT_EQ(run_command("dpkg-deb -c " + quote(the_deb()), &listing), 0);
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const auto path = line.substr(line.find("./"));
        EXPECT_TRUE(path.rfind("./usr/", 0) == 0) << "outside /usr: " << line;
        EXPECT_EQ(path.find("/usr/local"), std::string::npos) << line;
    }

    std::vector<fs::path> wanted = {"bin/vorlane-cli",
                                    "lib/libtarvik.so",
                                    "lib/liblumeno.so",
                                    "lib/libsentrel.so",
                                    "lib/libcorvane.so",
                                    "share/vorlane/config.yaml",
                                    "share/vorlane/sentrel_rules.yaml",
                                    "share/man/man1/vorlane-cli.1.gz",
                                    "share/doc/vorlane/README.md",
                                    "share/doc/vorlane/copyright",
                                    fs::path("share/vorlane") / geo_database,
                                    "share/vorlane/NRO_LICENSE"};
    if (has_window)
        wanted.insert(wanted.end(),
                      {"bin/vorlane", "bin/vorlane-launch", "share/applications/vorlane.desktop",
                       "share/icons/hicolor/scalable/apps/vorlane.svg",
                       "share/icons/hicolor/48x48/apps/vorlane.png",
                       "share/icons/hicolor/256x256/apps/vorlane.png",
                       "share/man/man1/vorlane.1.gz", "share/man/man1/vorlane-launch.1.gz"});
    for (const auto& w : wanted)
        EXPECT_TRUE(fs::is_regular_file(usr / w)) << "missing " << w << " (re-run cmake after "
                                                  << "adding data files)";
    for (const char* program : {"bin/vorlane-cli", "bin/vorlane", "bin/vorlane-launch"})
        if (fs::exists(usr / program)) {
            EXPECT_NE(fs::status(usr / program).permissions() & fs::perms::others_exec,
                      fs::perms::none)
                << program;
        }

    EXPECT_EQ(read_file(usr / "share/vorlane/config.yaml"),
              read_file(fs::path(VORLANE_SOURCE_DIR) / "config.yaml"));
}

TEST_F(PackageTest, CopyrightFileNamesTheLicenceOfTheProgramAndOfTheDatabase) {
    // Debian's machine-readable form: one paragraph per set of files, one per licence.
    const std::string copyright = read_file(usr / "share/doc/vorlane/copyright");
    EXPECT_TRUE(copyright.starts_with(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    const auto paragraph = [&](const std::string& first_line) {
        const auto at = copyright.find("\n\n" + first_line + "\n");
        if (at == std::string::npos)
            return std::string();
        const auto end = copyright.find("\n\n", at + 2);
        return copyright.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    };
    EXPECT_THAT(paragraph("Files: *"), ::testing::HasSubstr("\nLicense: Apache-2.0"));
    const std::string database =
        paragraph("Files: collab/data/" + std::string(geo_database) + " collab/data/NRO_LICENSE");
    EXPECT_THAT(database, ::testing::HasSubstr("\nLicense: CC-BY-4.0"));
    EXPECT_THAT(database, ::testing::HasSubstr("nro.net"));
    EXPECT_THAT(paragraph("License: Apache-2.0"),
                ::testing::HasSubstr("/usr/share/common-licenses/Apache-2.0"));
    EXPECT_THAT(paragraph("License: CC-BY-4.0"),
                ::testing::HasSubstr("https://creativecommons.org/licenses/by/4.0/"));
    EXPECT_EQ(read_file(usr / "share/vorlane/NRO_LICENSE"),
              read_file(fs::path(VORLANE_SOURCE_DIR) / "collab/data/NRO_LICENSE"));
}

TEST_F(PackageTest, ProgramsFindTheirLibrariesThroughRpathAlone) {
    std::set<std::string> own_libraries;
    for (const auto& e : fs::directory_iterator(usr / "lib"))
        if (e.path().extension() == ".so")
            own_libraries.insert(e.path().filename().string());
    ASSERT_FALSE(own_libraries.empty());

    std::vector<fs::path> elves;
    for (const auto& dir : {usr / "bin", usr / "lib"})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && read_file(e.path()).rfind("\x7f"
                                                                 "ELF",
                                                                 0) == 0)
                elves.push_back(e.path());
    for (const auto& elf : elves) {
        std::string dynamic;
        ASSERT_EQ(run_command("readelf -d " + quote(elf), &dynamic), 0) << elf;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            dynamic, m, std::regex(R"(R(UN)?PATH\)\s+Library r(un)?path: \[([^\]]*)\])")))
            << elf << " has no RPATH";
        EXPECT_EQ(m[3], "$ORIGIN/../lib") << elf;
        EXPECT_EQ(dynamic.find(VORLANE_BINARY_DIR), std::string::npos)
            << elf << " points into the build tree";

        // Every library of the package resolves inside the scratch root.
        std::string resolved;
        run_command(clean_env + "ldd " + quote(elf), &resolved);
        EXPECT_EQ(resolved.find("not found"), std::string::npos) << elf << ":\n" << resolved;
        std::istringstream lines(resolved);
        std::string line;
        static const std::regex needed(R"(^\s*(\S+) => (\S+))");
        while (std::getline(lines, line)) {
            if (!std::regex_search(line, m, needed) || !own_libraries.count(m[1]))
                continue;
            EXPECT_EQ(fs::weakly_canonical(std::string(m[2])),
                      fs::canonical(usr / "lib" / m[1].str()))
                << elf << ": " << line;
        }
    }
}

TEST_F(PackageTest, CliAnalysesACaptureAndALogFromTheInstalledFiles) {
    TempDir work;  // no config.yaml here: the installed files must do
    const std::string cli = clean_env + quote(usr / "bin/vorlane-cli");

    const auto version = run_in(work.path(), cli + " --version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("vorlane-cli ") + VORLANE_PACKAGE_VERSION + "\n");

    const auto capture =
        run_in(work.path(),
               cli + " capture " + quote(vorlane::testing::fixture("http.pcapng")) + " --json");
    ASSERT_EQ(capture.status, 0) << capture.err;
    EXPECT_EQ(count(capture.out, R"("http_type":"Request")"), 8u) << capture.out;
    EXPECT_EQ(count(capture.out, R"("http_type":"Response")"), 8u);
    EXPECT_NE(capture.out.find("sql_injection"), std::string::npos)
        << "the scanner found nothing: " << capture.out.substr(0, 2000);
    if (fs::exists(usr / "share/vorlane" / geo_database)) {
        EXPECT_EQ(capture.err.find("no geolocation database"), std::string::npos)
            << "the installed database was not found: " << capture.err;
    }

    const auto log = run_in(
        work.path(), cli + " log " + quote(fs::path(VORLANE_SOURCE_DIR) / "samples/access.log") +
                         " --json --config " + quote(usr / "share/vorlane/config.yaml"));
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_NE(log.out.find("_global_stats"), std::string::npos) << log.out.substr(0, 2000);
    EXPECT_TRUE(fs::is_empty(work.path())) << "the analyses wrote into the working directory";
}

TEST_F(PackageTest, ManualPagesRenderAndNameEveryCommand) {
    TempDir work;
    std::string help;
    ASSERT_EQ(run_command(clean_env + quote(usr / "bin/vorlane-cli") + " --help", &help), 0);
    const auto commands = cli_commands(help);
    ASSERT_GE(commands.size(), 2u) << help;

    std::string page;
    ASSERT_EQ(run_command("gzip -dc " + quote(usr / "share/man/man1/vorlane-cli.1.gz"), &page), 0);
    EXPECT_EQ(page.rfind(".TH VORLANE\\-CLI 1 ", 0), 0u) << page.substr(0, 200);
    for (const auto& c : commands)
        EXPECT_NE(page.find("\n.B " + c + "\n"), std::string::npos)
            << c << " missing from the page";

    if (run_command("command -v man >/dev/null") != 0)
        GTEST_SKIP() << "man is not installed: the pages were not rendered";
    std::vector<std::string> pages = {"vorlane-cli.1.gz"};
    if (has_window)
        pages.insert(pages.end(), {"vorlane.1.gz", "vorlane-launch.1.gz"});
    for (const auto& p : pages) {
        // man -l resolves the .so link of vorlane-launch.1 against the page's own folder.
        const auto r =
            run_in(usr / "share/man", "MANWIDTH=80 man --warnings -l " + quote("man1/" + p));
        EXPECT_EQ(r.status, 0) << p << ": " << r.err;
        EXPECT_EQ(r.err, "") << p << " has roff warnings";
        EXPECT_NE(r.out.find("vorlane"), std::string::npos) << p << ":\n" << r.out;
    }
}

TEST_F(PackageTest, DesktopEntryStartsTheWindowInASeededWorkingFolder) {
    if (!has_window)
        GTEST_SKIP() << "built without the window";
    const std::string entry = read_file(usr / "share/applications/vorlane.desktop");
    const std::string exec = desktop_key(entry, "Exec");
    ASSERT_EQ(exec, "vorlane-launch");
    EXPECT_TRUE(fs::exists(usr / "share/icons/hicolor/scalable/apps" /
                           (desktop_key(entry, "Icon") + ".svg")));
    if (run_command("command -v desktop-file-validate >/dev/null") == 0) {
        const auto r = run_in(
            root, "desktop-file-validate " + quote(usr / "share/applications/vorlane.desktop"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (run_command("command -v xvfb-run >/dev/null && command -v xwininfo >/dev/null") != 0)
        GTEST_SKIP() << "xvfb-run or xwininfo missing (scripts/setup.sh)";

    TempDir home;
    const fs::path data_home = home.path() / "data";
    const fs::path folder = data_home / "vorlane";
    // What a desktop does: the Exec line through PATH, from the home folder, on an X display.
    // The window counts as up when its main window (class "vorlane" "Vorlane") is mapped.
    const fs::path script = home.path() / "start.sh";
    write_file(script, R"SH(set -u
export PATH="$BIN:$PATH" XDG_DATA_HOME="$HOME/data" XDG_CONFIG_HOME="$HOME/config"
cd "$HOME"
$EXEC -platform xcb 2>"$HOME/window.err" &
pid=$!
for i in $(seq 1 300); do
    if xwininfo -root -tree | grep -q '("vorlane" "Vorlane")'; then
        echo "up $(readlink /proc/$pid/cwd)"
        break
    fi
    kill -0 $pid 2>/dev/null || { echo exited; break; }
    sleep 0.1
done
kill $pid 2>/dev/null
wait $pid 2>/dev/null
exit 0
)SH");
    const std::string start = clean_env + "BIN=" + quote(usr / "bin") +
                              " HOME=" + quote(home.path()) + " EXEC=" + quote(exec) +
                              " xvfb-run -a -n " + std::to_string(100 + ::getpid() % 400) +
                              " -s '-screen 0 1280x900x24' bash " + quote(script);
    // xvfb-run -a can lose the race for a display to another test's server: try again.
    Result r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = run_in(home.path(), start);
        if (r.status == 0)
            break;
    }
    std::string window_err;
    if (fs::exists(home.path() / "window.err"))
        window_err = read_file(home.path() / "window.err");
    ASSERT_EQ(r.out, "up " + folder.string() + "\n")
        << "the window did not come up in " << folder << ": " << r.err << window_err;

    const fs::path config = folder / "config.yaml";
    ASSERT_TRUE(fs::is_regular_file(config));
    EXPECT_EQ(read_file(config), read_file(usr / "share/vorlane/config.yaml"));
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << "the working folder holds the history: it must be private";

    // A later start keeps the user's catalogue as it is.
    const std::string edited = read_file(config) + "\n# the analyst's own formats\n";
    write_file(config, edited);
    const auto again =
        run_in(home.path(),
               clean_env + "HOME=" + quote(home.path()) + " XDG_DATA_HOME=" + quote(data_home) +
                   " XDG_CONFIG_HOME=" + quote(home.path() / "config") +
                   " QT_QPA_PLATFORM=offscreen timeout 2 " + quote(usr / "bin" / exec));
    EXPECT_EQ(again.status, 124) << "the window stopped early: " << again.err;
    EXPECT_EQ(read_file(config), edited);
}

}  // namespace
