// SPDX-License-Identifier: Apache-2.0
#include "ui/analysis_runner.h"

#include <chrono>
#include <exception>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/totals.h"
#include "run/run.h"
#include "store/vorlane_store.h"
#include "store/writer_thread.h"
#include "ui/analysis_store.h"

namespace helmdeck {
namespace {

using Clock = std::chrono::steady_clock;
// Longer than a frame, short enough to look live; the same pace as the dissector's batches.
constexpr auto postInterval = std::chrono::milliseconds(150);

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Hands work from the worker to the runner's thread; calls for an older run are dropped.
class Poster {
public:
    Poster(AnalysisRunner* runner, const quint64* generation, quint64 mine)
        : m_runner(runner), m_generation(generation), m_mine(mine) {}

    template <class F>
    void post(F f) const {
        const quint64* current = m_generation;
        const quint64 mine = m_mine;
        QMetaObject::invokeMethod(
            m_runner,
            [f = std::move(f), current, mine]() mutable {
                if (*current == mine)
                    f();
            },
            Qt::QueuedConnection);
    }

private:
    AnalysisRunner* m_runner;
    const quint64* m_generation;
    quint64 m_mine;
};

namespace run = vorlane::run;

// The store's thread: at most this many records wait, and what has waited this long is
// committed, so the window pages the rows from the store as they land.
constexpr std::size_t storeQueueLimit = 5000;
constexpr auto storeCommitPause = std::chrono::milliseconds(300);

run::Request runRequest(const AnalysisRequest& request) {
    run::Request r;
    r.input = request.path.toStdString();
    if (request.kind == AnalysisRequest::Capture) {
        r.road = run::Road::messages;
        if (!request.keylog.isEmpty())
            r.keylog = request.keylog.toStdString();
        for (const int port : request.httpPorts)
            r.message_road.http_ports.push_back(port);
        r.jobs = request.jobs;
        r.split_always = request.jobs > 1;
        // Every record at once: the posting paces the UI, so a slow dissector shows each line.
        r.record_batch = 1;
    } else {
        r.road = run::Road::log;
        r.log_type = request.logType.toStdString();
        r.jobs = request.jobs;
    }
    r.progress_interval = postInterval;
    return r;
}

void takeCapture(const run::Result& r, AnalysisResult& result) {
    result.counts.lines = r.units;
    result.counts.records = r.records();
    result.counts.failedLines = r.failed + r.undecodable_lines;
    result.requests = r.requests;
    result.responses = r.responses;
    result.cancelled = r.cancelled;
    result.dissectors = r.pieces;
    if (!r.unsplit_too_small)
        result.unsplitReason = qs(r.unsplit_reason);
    for (const run::Failure& f : r.failures)
        result.lineErrors << AnalysisRunner::tr("第 %1 行：%2").arg(f.position).arg(qs(f.message));
    if (r.undecodable_lines > 0)
        result.lineErrors
            << AnalysisRunner::tr("%1 行输出不是有效的 UTF-8").arg(r.undecodable_lines);
    const vorlane::tarvik::MessageCounts& m = r.messages;
    if (m.orphan_responses > 0)
        result.lineErrors
            << AnalysisRunner::tr("%1 个响应的请求不在抓包中").arg(m.orphan_responses);
    if (m.undissected_streams > 0)
        result.lineErrors << AnalysisRunner::tr(
                                 "%1 个 TCP 流的数据未被识别为 HTTP（可在设置中添加 HTTP 端口）")
                                 .arg(m.undissected_streams);
    if (m.undecrypted_tls_streams > 0)
        result.lineErrors << AnalysisRunner::tr("%1 个 TLS 流无法解密（需要密钥日志）")
                                 .arg(m.undecrypted_tls_streams);
    if (r.dissector_failed()) {
        result.failed = true;
        QString why = qs(r.dissector_error).trimmed();
        if (why.isEmpty())
            why = AnalysisRunner::tr("退出状态 %1").arg(r.exit_status);
        result.error = AnalysisRunner::tr("tshark 无法分析 %1：\n%2").arg(result.request.path, why);
    }
    if (!result.table->global_stats)
        result.totals = vorlane::global_stats_of(*result.table);
}

void takeLog(const run::Result& r, AnalysisResult& result) {
    namespace lumeno = vorlane::lumeno;
    const lumeno::LogRunReport& report = r.log;
    result.jobs = report.jobs;
    result.counts.lines = report.lines_read;
    result.counts.records = report.lines_parsed;
    result.counts.bytesRead = report.bytes_read;
    if (!r.error.empty()) {
        result.failed = true;
        result.error = qs(r.error);
        return;
    }
    result.logTypeParsed = report.dispatched;
    result.skippedLines = report.lines_skipped;
    // Lines past a limit were left out of the totals: the window names each one it kept.
    for (const lumeno::RefusedLine& refused : report.refused_samples)
        result.lineErrors << AnalysisRunner::tr("第 %1 行已跳过：%2")
                                 .arg(refused.line_number)
                                 .arg(qs(refused.reason));
    if (report.lines_refused > report.refused_samples.size())
        result.lineErrors << AnalysisRunner::tr("另有 %1 行超出限制被跳过")
                                 .arg(report.lines_refused - report.refused_samples.size());
    if (!report.skipped_samples.empty()) {
        result.skippedLineNumber = report.skipped_samples.front().line_number;
        result.firstSkippedLine = qs(report.skipped_samples.front().text);
    }
    result.cancelled = report.cancelled;
    // A cancelled run writes no totals: the summary shows those of the lines counted.
    result.totals = report.cancelled && !result.table->global_stats
                        ? std::optional(vorlane::global_stats_of(*result.table))
                        : result.table->global_stats;
}

}  // namespace

AnalysisRunner::AnalysisRunner(QObject* parent) : QObject(parent) {
    qRegisterMetaType<AnalysisRequest>();
    qRegisterMetaType<AnalysisCounts>();
    qRegisterMetaType<AnalysisResult>();
}

AnalysisRunner::~AnalysisRunner() {
    ++m_generation;  // nothing queued from the worker may reach a half-destroyed runner
    cancel();
    stopThread();
}

void AnalysisRunner::stopThread() {
    if (!m_thread)
        return;
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void AnalysisRunner::cancel() {
    if (m_cancel)
        m_cancel->cancel();
}

void AnalysisRunner::start(const AnalysisRequest& request) {
    if (m_thread) {
        cancel();
        stopThread();  // the dissector is terminated, so this returns promptly
    }
    const quint64 generation = ++m_generation;
    m_cancel = std::make_shared<run::Cancel>();
    const Poster poster(this, &m_generation, generation);
    auto cancelFlag = m_cancel;

    m_thread = QThread::create([this, request, cancelFlag, poster] {
        QElapsedTimer timer;
        timer.start();
        AnalysisResult result;
        result.request = request;
        result.table = std::make_shared<vorlane::UrlTable>();
        const bool log = request.kind == AnalysisRequest::Log;

        auto pending = std::make_shared<std::vector<vorlane::HttpRecord>>();
        auto lastPost = Clock::now();
        auto flush = [&] {
            if (!pending->empty()) {
                poster.post([this, batch = pending] { emit recordsReady(batch); });
                pending = std::make_shared<std::vector<vorlane::HttpRecord>>();
            }
        };
        auto post = [&] {
            lastPost = Clock::now();
            flush();
            const AnalysisCounts c = result.counts;
            poster.post([this, c, log] {
                emit countsChanged(c);
                if (log)
                    emit progress(c.bytesRead, c.bytesTotal);
                else
                    emit progress(c.lines, 0);
            });
        };

        // The store is written beside the run; when it fails it is given up, not the run.
        std::unique_ptr<vorlane::store::Writer> writer;
        std::unique_ptr<vorlane::store::WriterThread> storeThread;
        auto dropStore = [&](const std::exception& e) {
            result.storeError = qs(e.what());
            writer.reset();
            poster.post([this, error = result.storeError] { emit storeFailed(error); });
        };
        std::vector<std::string> args = {request.path.toStdString()};
        if (!request.keylog.isEmpty())
            args.insert(args.end(), {"--keylog", request.keylog.toStdString()});
        if (log)
            args.insert(args.end(), {"--type", request.logType.toStdString()});
        if (!request.storePath.isEmpty()) {
            try {
                const std::size_t batch = request.storeBatch > 0
                                              ? request.storeBatch
                                              : vorlane::store::Writer::default_batch;
                auto opened = std::make_unique<vorlane::store::Writer>(
                    request.storePath.toStdString(), batch);
                opened->set_run(log ? "log" : "capture", args,
                                {vorlane::store::Source{request.path.toStdString(), {}, {}}});
                vorlane::store::WriterThread::Options options;
                options.batch = batch;
                options.queue_limit = storeQueueLimit;
                options.pause = storeCommitPause;
                options.committed = [this, poster](std::int64_t n) {
                    poster.post([this, n] { emit storeCommitted(quint64(n)); });
                };
                options.failed = [this, poster](const std::string& error) {
                    poster.post([this, e = qs(error)] { emit storeFailed(e); });
                };
                storeThread = std::make_unique<vorlane::store::WriterThread>(std::move(opened),
                                                                             std::move(options));
            } catch (const std::exception& e) {
                dropStore(e);
            }
        }

        run::Reporter reporter;
        reporter.records = [&](std::vector<vorlane::HttpRecord>& batch) {
            if (storeThread)
                storeThread->push(batch);
            if (pending->empty())
                *pending = std::move(batch);
            else
                std::move(batch.begin(), batch.end(), std::back_inserter(*pending));
        };
        // The run paces its reports (postInterval).
        reporter.progress = [&](const run::Progress& p) {
            result.counts.lines = p.units;
            if (log) {
                result.counts.bytesRead = p.bytes_done;
                result.counts.bytesTotal = p.bytes_total;
            } else {
                result.counts.records = p.records;
                result.counts.failedLines = p.failures;
            }
            post();
        };
        // Records held back by the pacing reach the window while the dissector is quiet.
        reporter.idle = [&] {
            if (Clock::now() - lastPost >= postInterval)
                post();
        };

        if (!log)
            result.sessions = std::make_shared<vorlane::SessionList>();
        run::Request runRequested = runRequest(request);
        if (log) {
            result.panels = std::make_shared<vorlane::Panels>();
            runRequested.log_panels = result.panels.get();
        }
        result.attacks = std::make_shared<vorlane::AttackLog>();
        runRequested.attacks = result.attacks.get();
        try {
            const run::Result r =
                run::run(runRequested, *result.table, result.sessions, reporter, *cancelFlag);
            if (log)
                takeLog(r, result);
            else
                takeCapture(r, result);
        } catch (const std::exception& e) {
            result.failed = true;
            result.error = qs(e.what());
        } catch (...) {
            result.failed = true;
            result.error = tr("未知错误");
        }
        flush();
        result.elapsedMs = timer.elapsed();
        if (storeThread) {
            std::string error;
            writer = storeThread->finish(error);
            storeThread.reset();
            if (!writer)
                result.storeError = qs(error);
        }
        // A run that failed leaves its store incomplete, as a killed one would.
        if (writer && !result.failed) {
            try {
                writer->commit();
                // The input's size and checksum once the run is over: the run starts at once.
                writer->set_run(log ? "log" : "capture", args,
                                {vorlane::store::describe_source(request.path.toStdString())});
                writer->set_table(*result.table, vorlane::json::Value(), result.sessions.get());
                writer->set_outcomes(*result.attacks);
                if (result.panels)
                    writer->set_panels(*result.panels);
                writer->finish(storeSummary(result));
                result.storePath = request.storePath;
            } catch (const std::exception& e) {
                dropStore(e);
            }
        }
        // Closed on this side once the window's readers let go (storeClosing).
        std::shared_ptr<vorlane::store::Writer> finishedStore = std::move(writer);
        const AnalysisCounts last = result.counts;
        poster.post([this, last, finishedStore = std::move(finishedStore),
                     result = std::move(result)]() mutable {
            emit countsChanged(last);
            if (finishedStore) {
                emit storeClosing();
                finishedStore.reset();
            }
            stopThread();
            emit finished(result);
        });
    });
    m_thread->setObjectName(QStringLiteral("analysis"));
    emit started(request);
    m_thread->start();
}

bool AnalysisRunner::waitForFinished(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (m_thread && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return m_thread == nullptr;
}

}  // namespace helmdeck
