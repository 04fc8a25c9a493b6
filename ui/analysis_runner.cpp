// SPDX-License-Identifier: Apache-2.0
#include "ui/analysis_runner.h"

#include <chrono>
#include <exception>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include "capture/run.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/totals.h"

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

void runCapture(const AnalysisRequest& request, CancelState& cancel, AnalysisResult& result,
                const std::function<void(AnalysisCounts, bool)>& counts,
                const std::function<void(std::vector<vorlane::HttpRecord>&&)>& records) {
    namespace tarvik = vorlane::tarvik;
    result.sessions = std::make_shared<vorlane::SessionList>();
    tarvik::RunOptions options;
    // Every record at once: the posting below paces the UI, so a slow dissector shows each line.
    options.batch_size = 1;
    options.cancel = &cancel.flag;
    options.on_records = [&](std::vector<vorlane::HttpRecord>& batch) {
        records(std::move(batch));
    };
    options.on_progress = [&](const tarvik::RunProgress& p) {
        result.counts.lines = p.lines;
        result.counts.records = p.records;
        result.counts.failedLines = p.failed_lines;
        counts(result.counts, false);
    };
    // Records held back by the pacing reach the window while the dissector is quiet.
    options.on_idle = [&] { counts(result.counts, false); };
    const vorlane::OptText keylog = request.keylog.isEmpty()
                                        ? vorlane::OptText{}
                                        : vorlane::OptText{request.keylog.toStdString()};
    tarvik::MessageRoadOptions road;
    for (const int port : request.httpPorts)
        road.http_ports.push_back(port);
    // The run ends the dissector itself on a cancel, also while the dissector is quiet.
    const tarvik::RunResult r = tarvik::run_messages(request.path.toStdString(), keylog,
                                                     *result.table, result.sessions, options, road);
    result.counts.lines = r.lines;
    result.counts.records = r.records();
    result.counts.failedLines = r.failed_lines + r.undecodable_lines;
    result.requests = r.requests;
    result.responses = r.responses;
    // A cancel that ended a quiet dissector shows as the end of its output, not in the loop.
    result.cancelled = r.cancelled || cancel.flag.load();
    for (const tarvik::LineFailure& f : r.failures) {
        result.lineErrors
            << AnalysisRunner::tr("第 %1 行：%2").arg(f.line_number).arg(qs(f.message));
    }
    if (r.undecodable_lines > 0)
        result.lineErrors
            << AnalysisRunner::tr("%1 行输出不是有效的 UTF-8").arg(r.undecodable_lines);
    const tarvik::MessageCounts& m = r.messages;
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
    if (!result.cancelled && r.exit_status != 0) {
        result.failed = true;
        QString why = qs(r.dissector_error).trimmed();
        if (why.isEmpty())
            why = AnalysisRunner::tr("退出状态 %1").arg(r.exit_status);
        result.error = AnalysisRunner::tr("tshark 无法分析 %1：\n%2").arg(request.path, why);
    }
    if (!result.table->global_stats)
        result.totals = vorlane::global_stats_of(*result.table);
}

void runLog(const AnalysisRequest& request, CancelState& cancel, AnalysisResult& result,
            const std::function<void(AnalysisCounts)>& counts) {
    namespace lumeno = vorlane::lumeno;
    lumeno::LogRunReport report;
    lumeno::ProcessOptions options;
    options.jobs = request.jobs;
    options.cancel = &cancel.flag;
    options.progress_interval = postInterval;
    options.progress = [&](const lumeno::LogProgress& p) {
        result.counts.lines = p.lines_read;
        result.counts.bytesRead = p.bytes_read;
        result.counts.bytesTotal = p.file_size;
        counts(result.counts);
    };
    auto take = [&] {
        result.jobs = report.jobs;
        result.counts.lines = report.lines_read;
        result.counts.records = report.lines_parsed;
        result.counts.bytesRead = report.bytes_read;
    };
    try {
        lumeno::process_log_file(request.path.toStdString(), *result.table,
                                 request.logType.toStdString(), &report, options);
    } catch (...) {
        take();
        throw;
    }
    take();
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
    m_cancel = std::make_shared<CancelState>();
    const Poster poster(this, &m_generation, generation);
    auto cancelFlag = m_cancel;

    m_thread = QThread::create([this, request, cancelFlag, poster] {
        QElapsedTimer timer;
        timer.start();
        AnalysisResult result;
        result.request = request;
        result.table = std::make_shared<vorlane::UrlTable>();

        auto pending = std::make_shared<std::vector<vorlane::HttpRecord>>();
        auto lastPost = Clock::now();
        auto flush = [&] {
            if (!pending->empty()) {
                poster.post([this, batch = pending] { emit recordsReady(batch); });
                pending = std::make_shared<std::vector<vorlane::HttpRecord>>();
            }
        };
        auto counts = [&](AnalysisCounts c, bool force) {
            const auto now = Clock::now();
            if (!force && now - lastPost < postInterval)
                return;
            lastPost = now;
            flush();
            poster.post([this, c] {
                emit countsChanged(c);
                emit progress(c.lines, 0);
            });
        };
        auto records = [&](std::vector<vorlane::HttpRecord>&& batch) {
            if (pending->empty())
                *pending = std::move(batch);
            else
                std::move(batch.begin(), batch.end(), std::back_inserter(*pending));
        };

        try {
            if (request.kind == AnalysisRequest::Capture)
                runCapture(request, *cancelFlag, result, counts, records);
            else
                runLog(request, *cancelFlag, result, [&](AnalysisCounts c) {
                    // The library already paces its calls.
                    poster.post([this, c] {
                        emit countsChanged(c);
                        emit progress(c.bytesRead, c.bytesTotal);
                    });
                });
        } catch (const std::exception& e) {
            result.failed = true;
            result.error = qs(e.what());
        } catch (...) {
            result.failed = true;
            result.error = tr("未知错误");
        }
        flush();
        result.elapsedMs = timer.elapsed();
        const AnalysisCounts last = result.counts;
        poster.post([this, last, result = std::move(result)]() mutable {
            emit countsChanged(last);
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
