// SPDX-License-Identifier: Apache-2.0
#include "ui/analysis_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "model/totals.h"

namespace helmdeck {
namespace {

namespace json = vorlane::json;

const QString storeKey = QStringLiteral("analysis/store");
const QString folderKey = QStringLiteral("analysis/storeFolder");

std::string utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

quint64 count(const json::Value& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer())
        return 0;
    const auto n = v[key].get<std::int64_t>();
    return n > 0 ? static_cast<quint64>(n) : 0;
}

QString text(const json::Value& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_string())
        return {};
    return qs(v[key].get<std::string>());
}

bool flag(const json::Value& v, const char* key, bool otherwise) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_boolean())
        return otherwise;
    return v[key].get<bool>();
}

}  // namespace

bool storeAnalysesSetting() {
    return QSettings().value(storeKey, true).toBool();
}

void setStoreAnalysesSetting(bool on) {
    QSettings().setValue(storeKey, on);
}

StoreFolder storeFolderSetting() {
    const QString v = QSettings().value(folderKey).toString();
    if (v == QLatin1String("input"))
        return StoreFolder::BesideInput;
    if (v == QLatin1String("data"))
        return StoreFolder::AppData;
    return StoreFolder::Working;
}

void setStoreFolderSetting(StoreFolder folder) {
    QSettings().setValue(folderKey, folder == StoreFolder::BesideInput ? QStringLiteral("input")
                                    : folder == StoreFolder::AppData   ? QStringLiteral("data")
                                                                       : QStringLiteral("work"));
}

namespace {

QString dataFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty() || !QDir(base).mkpath(QStringLiteral("analyses")))
        return {};
    return QDir(base).filePath(QStringLiteral("analyses"));
}

// Tried, not judged from the permission bits: those say yes to root on a read-only mount.
bool writableFolder(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".vorlane-XXXXXX")));
    return probe.open();
}

}  // namespace

StoreLocation storeLocation(const QString& input, StoreFolder folder) {
    const QString absolute = QFileInfo(input).absoluteFilePath();
    StoreLocation where;
    switch (folder) {
        case StoreFolder::Working:
            where.chosenFolder = QDir::currentPath();
            break;
        case StoreFolder::BesideInput:
            where.chosenFolder = QFileInfo(absolute).absolutePath();
            break;
        case StoreFolder::AppData:
            where.chosenFolder = dataFolder();
            break;
    }
    QString dir = where.chosenFolder;
    if (!writableFolder(dir)) {
        where.fellBack = folder != StoreFolder::AppData;
        dir = folder == StoreFolder::AppData ? QString() : dataFolder();
        if (!writableFolder(dir))
            return where;
    }
    const QString tag = QString::fromLatin1(
        QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    const QString path = QDir(dir).filePath(
        QStringLiteral("%1-%2.vorlane").arg(QFileInfo(input).completeBaseName(), tag));
    if (QFileInfo(path).absoluteFilePath() != absolute)
        where.path = path;
    return where;
}

QString defaultStorePath(const QString& input) {
    return storeLocation(input).path;
}

json::Value storeSummary(const AnalysisResult& r) {
    const bool log = r.request.kind == AnalysisRequest::Log;
    json::Value v = json::Value::object();
    v["file"] = utf8(r.request.path);
    v["by"] = "window";
    if (!r.request.keylog.isEmpty())
        v["keylog"] = utf8(r.request.keylog);
    if (log)
        v["log_type"] = utf8(r.request.logType);
    v["lines"] = r.counts.lines;
    v["records"] = r.counts.records;
    v["failed_lines"] = r.counts.failedLines;
    v["bytes_read"] = r.counts.bytesRead;
    v["bytes_total"] = r.counts.bytesTotal;
    v["requests"] = r.requests;
    v["responses"] = r.responses;
    v["skipped_lines"] = r.skippedLines;
    v["skipped_line_number"] = r.skippedLineNumber;
    v["first_skipped_line"] = utf8(r.firstSkippedLine);
    v["log_type_parsed"] = r.logTypeParsed;
    json::Value problems = json::Value::array();
    for (const QString& p : r.lineErrors)
        problems.push_back(utf8(p));
    v["problems"] = problems;
    v["jobs"] = r.jobs;
    v["dissectors"] = r.dissectors;
    v["unsplit_reason"] = utf8(r.unsplitReason);
    v["cancelled"] = r.cancelled;
    v["elapsed_ms"] = r.elapsedMs;
    return v;
}

AnalysisResult resultFromStore(const vorlane::store::Reader& reader) {
    const vorlane::store::Meta m = reader.meta();
    const json::Value& s = m.summary;
    AnalysisResult r;
    r.request.kind = m.command == "log" ? AnalysisRequest::Log : AnalysisRequest::Capture;
    r.request.path = text(s, "file");
    if (r.request.path.isEmpty() && !m.sources.empty())
        r.request.path = qs(m.sources.front().name);
    r.request.keylog = text(s, "keylog");
    r.request.logType = text(s, "log_type");
    r.table = std::make_shared<vorlane::UrlTable>(reader.table());
    if (r.request.kind == AnalysisRequest::Capture)
        r.sessions = reader.sessions();
    if (auto attacks = reader.outcomes())
        r.attacks = std::make_shared<vorlane::AttackLog>(std::move(*attacks));
    if (auto panels = reader.panels())
        r.panels = std::make_shared<vorlane::Panels>(std::move(*panels));
    // The window's own summary, or that of the command line (field lines, requests, ...).
    r.counts.lines = s.contains("lines") ? count(s, "lines") : count(s, "field_lines");
    r.counts.records = s.contains("records")
                           ? count(s, "records")
                           : static_cast<quint64>(std::max<std::int64_t>(m.records, 0));
    r.counts.failedLines = count(s, "failed_lines");
    r.counts.bytesRead = count(s, "bytes_read");
    r.counts.bytesTotal = count(s, "bytes_total");
    r.requests = count(s, "requests");
    r.responses = count(s, "responses");
    r.skippedLines = count(s, "skipped_lines");
    r.skippedLineNumber = count(s, "skipped_line_number");
    r.firstSkippedLine = text(s, "first_skipped_line");
    r.logTypeParsed = flag(s, "log_type_parsed", true);
    if (s.is_object() && s.contains("problems") && s["problems"].is_array())
        for (const auto& p : s["problems"])
            if (p.is_string())
                r.lineErrors << qs(p.get<std::string>());
    r.jobs = static_cast<unsigned>(count(s, "jobs"));
    r.dissectors = static_cast<unsigned>(std::max<quint64>(count(s, "dissectors"), 1));
    r.unsplitReason = text(s, "unsplit_reason");
    r.cancelled = flag(s, "cancelled", false);
    r.elapsedMs = static_cast<qint64>(count(s, "elapsed_ms"));
    if (!m.complete) {
        r.cancelled = true;
        r.lineErrors.prepend(
            QObject::tr("分析库不完整：写入它的分析没有结束，这里只有它保存下来的部分"));
    }
    r.totals = r.table->global_stats ? r.table->global_stats
                                     : std::optional(vorlane::global_stats_of(*r.table));
    return r;
}

void writeStore(const QString& path, const AnalysisResult& result,
                const std::vector<vorlane::HttpRecord>& records) {
    vorlane::store::Writer w(path.toStdString());
    const bool log = result.request.kind == AnalysisRequest::Log;
    std::vector<std::string> args = {utf8(result.request.path)};
    if (!result.request.keylog.isEmpty())
        args.insert(args.end(), {"--keylog", utf8(result.request.keylog)});
    if (log)
        args.insert(args.end(), {"--type", utf8(result.request.logType)});
    w.set_run(log ? "log" : "capture", args,
              {vorlane::store::describe_source(utf8(result.request.path))});
    w.add_records(records);
    if (result.table)
        w.set_table(*result.table, json::Value(), result.sessions.get());
    if (result.attacks)
        w.set_outcomes(*result.attacks);
    if (result.panels)
        w.set_panels(*result.panels);
    w.finish(storeSummary(result));
}

}  // namespace helmdeck
