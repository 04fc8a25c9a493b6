// SPDX-License-Identifier: Apache-2.0
// Start-up of the desktop program: its look, the window, worker children and failures.

#include "app/startup.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMenuBar>
#include <QStyle>
#include <QTableView>

#include "tests/support/test_support.h"
#include "ui/main_window.h"

namespace {

using vorlane::testing::run_command;

std::string program() {
    return VORLANE_PROGRAM;
}

// Starts the program in `dir` on the offscreen platform; returns its exit status.
int run_program_in(const std::filesystem::path& dir, std::string* out) {
    return run_command("cd '" + dir.string() + "' && QT_QPA_PLATFORM=offscreen timeout 20 '" +
                           program() + "' 2>&1",
                       out);
}

TEST(Startup, LookAndWindow) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "vorlane";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    vorlane::app::apply_look(app);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    EXPECT_EQ(QApplication::font().family(), "Segoe UI");
    EXPECT_EQ(QApplication::font().pointSize(), 10);

    helmdeck::MainWindow window;
    window.show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.menuBar()->actions().isEmpty());
    EXPECT_NE(window.findChild<QTableView*>(), nullptr);
}

TEST(Startup, WorkerChildRunsItsJobWithoutAWindow) {
    std::string out;
    // No display platform at all: a worker must not need one.
    EXPECT_EQ(run_command("env -u DISPLAY QT_QPA_PLATFORM=none '" + program() +
                              "' --vorlane-worker=check 2>/dev/null",
                          &out),
              0);
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(run_command("'" + program() + "' --vorlane-worker=nosuchjob 2>&1", &out), 2);
    EXPECT_THAT(out, ::testing::HasSubstr("unknown worker job 'nosuchjob'"));
}

TEST(Startup, BrokenLogCatalogueStopsTheProgramBeforeTheWindow) {
    vorlane::testing::TempDir dir;
    vorlane::testing::write_file(dir.path() / "config.yaml", "log_formats: [unclosed\n");
    std::string out;
    const int status = run_program_in(dir.path(), &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("config.yaml"));
}

TEST(Startup, BrokenCarvingSignaturesStopTheProgramBeforeTheWindow) {
    vorlane::testing::TempDir dir;
    // The second field of the table row is missing its magic bytes and end rule.
    vorlane::testing::write_file(dir.path() / "signatures.tsv", "# type\text\n png\tpng\n");
    std::string out;
    const int status = run_program_in(dir.path(), &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("signatures.tsv"));
    EXPECT_THAT(out, ::testing::HasSubstr("cannot initialise"));
}

TEST(Startup, CarvingSignaturesComeFromTheWorkingDirectoryWhenPresent) {
    vorlane::testing::TempDir dir;
    const std::string before = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(vorlane::app::carving_signatures_path(), "");
    vorlane::testing::write_file(dir.path() / "signatures.tsv",
                                 "gif\tgif\t0\t474946383961\tgif\tGIF 89a\n");
    EXPECT_EQ(vorlane::app::carving_signatures_path(), "signatures.tsv");
    // A working table starts the program as far as its worker check.
    std::string out;
    EXPECT_EQ(
        run_command("cd '" + dir.path().string() + "' && env -u DISPLAY QT_QPA_PLATFORM=none '" +
                        program() + "' --vorlane-worker=check 2>&1",
                    &out),
        0)
        << out;
    std::filesystem::current_path(before);
}

TEST(Startup, ProgramShowsItsWindowAndRunsUntilClosed) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl(program().c_str(), program().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended on its own";
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
}

}  // namespace
