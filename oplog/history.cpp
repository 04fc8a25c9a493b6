// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/error.h"
#include "model/text.h"
#include "oplog/ledgra_core.h"

namespace vorlane::ledgra {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Line of the first byte that is not part of well-formed UTF-8: where the text and its lossy
// decoding part ways.
std::size_t first_bad_utf8_line(std::string_view bytes) {
    const std::string lossy = text::utf8_lossy(bytes);
    const auto diff = std::mismatch(bytes.begin(), bytes.end(), lossy.begin(), lossy.end());
    return 1 + std::count(bytes.begin(), diff.first, '\n');
}

std::string kind_of(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::array:
            return "an array";
        case json::Value::value_t::string:
            return "a string";
        case json::Value::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case json::Value::value_t::null:
            return "null";
        case json::Value::value_t::object:
            return "an object";
        default:
            return "a number";
    }
}

std::string read_bytes(const fs::path& file, bool& missing) {
    missing = false;
    errno = 0;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw IoError("cannot read " + quoted(file) + ": " + errno_text(errno));
    }
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    const int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err != 0)
        throw IoError("cannot read " + quoted(file) + ": " + errno_text(err));
    return bytes;
}

std::string temp_prefix(const fs::path& file) {
    return "." + file.filename().string() + ".tmp-";
}

// Removes the unfinished temporary files of writers that died mid-rewrite. The writer's process
// id is part of the name; a file whose writer still runs is left alone.
void remove_dead_temporaries(const fs::path& dir, const fs::path& file) {
    const std::string prefix = temp_prefix(file);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        long pid = 0;
        const char* first = name.data() + prefix.size();
        const auto [next, err] = std::from_chars(first, name.data() + name.size(), pid);
        if (err != std::errc() || next == first || *next != '-' || pid <= 0)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink(it->path().c_str());
    }
}

// A file larger than the process may write (ulimit -f) must fail the write with EFBIG, as a
// full disk does, instead of ending the program with SIGXFSZ. A handler the program set stays.
void ignore_file_size_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_DFL)
            ::signal(SIGXFSZ, SIG_IGN);
    });
}

fs::path lock_path(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

// An exclusive lock over one read-modify-rename of the history, so that writers in other
// processes (and threads) never lose each other's rows. The lock file is removed by its holder,
// so a writer that got the lock on a file already removed tries again on the new one.
class HistoryLock {
public:
    explicit HistoryLock(const fs::path& file) : path_(lock_path(file)) {
        while (true) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ < 0)
                throw IoError("cannot write " + quoted(file) + ": cannot open its lock file " +
                              quoted(path_) + ": " + errno_text(errno));
            int rc;
            while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                const int err = errno;
                ::close(fd_);
                throw IoError("cannot write " + quoted(file) + ": cannot lock " + quoted(path_) +
                              ": " + errno_text(err));
            }
            struct stat held {
            }, named{};
            if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return;
            ::close(fd_);
        }
    }
    ~HistoryLock() {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;

private:
    fs::path path_;
    int fd_ = -1;
};

// "20261224T011838Z": the moment a bad history file was set aside, in UTC.
std::string aside_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return buf;
}

// Keeps the bytes of a history file that is not JSON under a new name beside it (a hard link,
// so the file itself stays until the new history replaces it). Returns that name.
fs::path keep_aside(const fs::path& file) {
    const std::string base = file.string() + ".corrupt-" + aside_stamp();
    for (int n = 1;; ++n) {
        fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (::link(file.c_str(), aside.c_str()) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        // A file system without hard links: a copy serves as well.
        std::error_code ec;
        if (fs::exists(aside, ec))
            continue;
        if (fs::copy_file(file, aside, ec))
            return aside;
        throw IoError("cannot keep " + quoted(file) + ", which is not valid JSON, as " +
                      quoted(aside) + ": " + ec.message());
    }
}

// Writes the bytes to a fresh file beside `file`, forces them to the disk and renames the new
// file over the old one: a crash at any moment leaves the old content or the new, never a mix.
void replace_file(const fs::path& file, const std::string& bytes) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    auto fail = [&](int err) {
        throw IoError("cannot write " + quoted(file) + ": " + errno_text(err));
    };

    remove_dead_temporaries(dir, file);
    struct stat old_stat {};
    const bool had_file = ::stat(file.c_str(), &old_stat) == 0;

    std::random_device rd;
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / (temp_prefix(file) + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            fail(errno);
    }
    if (fd < 0)
        fail(EEXIST);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(err);
    };
    // The history keeps the access rights it had, not those of a freshly created file.
    if (had_file && ::fchmod(fd, old_stat.st_mode & 07777) != 0)
        abandon(errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(err);
    }
    // Makes the rename itself durable; some file systems cannot sync a directory, which is fine.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace

void ensure_directory(const fs::path& file) {
    const fs::path dir = file.parent_path();
    if (dir.empty())
        return;
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st))
            throw IoError("cannot create directory " + quoted(dir) +
                          ": it exists and is not a directory");
        return;
    }
    fs::create_directories(dir, ec);
    if (ec)
        throw IoError("cannot create directory " + quoted(dir) + ": " + ec.message());
}

History read_history(const fs::path& file) {
    History history;
    bool missing = false;
    const std::string bytes = read_bytes(file, missing);
    if (missing)
        return history;
    if (!text::is_valid_utf8(bytes))
        throw DecodeError(quoted(file) + " line " + std::to_string(first_bad_utf8_line(bytes)) +
                          ": bytes that are not valid UTF-8");

    // The JSON reader would skip a byte-order mark silently; the file format has none.
    if (bytes.starts_with(utf8_bom)) {
        history.state = FileState::not_json;
        return history;
    }
    json::Value value;
    try {
        value = json::parse(bytes);
    } catch (const LimitError& e) {
        throw ParseError(quoted(file) + ": " + e.what());
    } catch (const json::Value::parse_error&) {
        history.state = FileState::not_json;
        return history;
    } catch (const json::Value::exception& e) {
        // Valid JSON this reader cannot hold (a number out of range): the file must survive.
        throw ParseError(quoted(file) + ": " + e.what());
    }
    if (!value.is_object())
        throw ParseError(quoted(file) + ": the top-level JSON value is " + kind_of(value) +
                         ", not an object");
    const auto recent = value.find(recent_key);
    if (recent != value.end() && !recent->is_array())
        throw ParseError(quoted(file) + ": member \"" + recent_key + "\" is " + kind_of(*recent) +
                         ", not an array");
    history.object = std::move(value);
    history.state = FileState::loaded;
    return history;
}

json::Value recent_rows(const History& history) {
    const auto recent = history.object.find(recent_key);
    return recent != history.object.end() ? *recent : json::Value::array();
}

std::string render(const json::Value& object) {
    std::string out = json::dump(object, 2);
#ifdef _WIN32
    // Line breaks inside texts are escaped, so every raw line feed is a separator.
    out = text::replace_all(out, "\n", "\r\n");
#endif
    return out;
}

AppendReport append_history(const HistoryRow& row, const fs::path& file) {
    ensure_directory(file);
    ignore_file_size_signal();
    static constexpr const char* cell_names[] = {"time", "action", "file", "status"};
    for (std::size_t i = 0; i < row.size(); ++i)
        if (!text::is_valid_utf8(row[i]))
            throw DecodeError("cannot record the operation in " + quoted(file) + ": the " +
                              cell_names[i] + " text is not valid UTF-8");

    const HistoryLock lock(file);
    History history = read_history(file);
    AppendReport report;
    // Rows that cannot be read are still the analyst's: they are kept, not overwritten. An
    // empty file holds none.
    std::error_code ec;
    if (history.state == FileState::not_json && fs::file_size(file, ec) > 0 && !ec)
        report.set_aside = keep_aside(file);
    json::Value recent = recent_rows(history);
    recent.push_back(json::Value::array({row[0], row[1], row[2], row[3]}));
    if (recent.size() > history_limit)
        recent.erase(recent.begin(),
                     recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - history_limit));
    history.object[recent_key] = std::move(recent);
    try {
        replace_file(file, render(history.object));
    } catch (...) {
        if (!report.set_aside.empty())
            ::unlink(report.set_aside.c_str());
        throw;
    }
    return report;
}

}  // namespace vorlane::ledgra
