// SPDX-License-Identifier: Apache-2.0
#pragma once
// Exports the analysis report: HTML through the report library (one self-contained file) and,
// where Qt can write PDF, a PDF of the same page (QTextDocument and QPdfWriter, with the charts
// drawn by Qt Charts).

#include <vector>

#include <QString>

#include "model/record.h"
#include "reporting/report.h"

class QTextDocument;

namespace helmdeck {

// False when this Qt cannot write PDF: hide the PDF action then.
bool pdfExportAvailable();

// The HTML page; `records` may be null (a log analysis).
QString reportHtml(const vorlane::UrlTable& table, const std::vector<vorlane::HttpRecord>* records,
                   const vorlane::report::ReportOptions& options = {});

// Write the report; false with the reason in `error`. The file is replaced only when the
// whole report was written.
bool saveHtmlReport(const QString& path, const vorlane::UrlTable& table,
                    const std::vector<vorlane::HttpRecord>* records,
                    const vorlane::report::ReportOptions& options = {}, QString* error = nullptr);
bool savePdfReport(const QString& path, const vorlane::UrlTable& table,
                   const std::vector<vorlane::HttpRecord>* records,
                   const vorlane::report::ReportOptions& options = {}, QString* error = nullptr);

// The report as a text document with the charts as image resources (what the PDF prints).
// The caller owns the document.
QTextDocument* reportDocument(const vorlane::UrlTable& table,
                              const std::vector<vorlane::HttpRecord>* records,
                              const vorlane::report::ReportOptions& options = {});

}  // namespace helmdeck
