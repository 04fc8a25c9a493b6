// SPDX-License-Identifier: Apache-2.0
#pragma once
// A window analysis kept in a store: where it goes by default, the setting that turns it off,
// the summary the window writes last and the analysis read back from a store.

#include <QString>

#include "model/json.h"
#include "store/vorlane_store.h"
#include "ui/analysis_runner.h"

namespace helmdeck {

// Whether an analysis writes its store (QSettings "analysis/store", on unless turned off).
bool storeAnalysesSetting();
void setStoreAnalysesSetting(bool on);

// Where the analysis of `input` is kept: "analyses/<name>-<8 hex of its path>.vorlane" under
// the application's data folder, so a read-only folder or one of fixtures stays untouched and
// two inputs of one name do not meet. Empty when the folder cannot be made or the name would
// be the input's own.
QString defaultStorePath(const QString& input);

// The summary row of a window analysis: what the summary tab shows.
vorlane::json::Value storeSummary(const AnalysisResult& result);

// The analysis a store holds, as the window shows it (its records stay in the store): the
// table, the attacks and a log's panels too. An incomplete store says so among the problems
// and counts as cancelled.
AnalysisResult resultFromStore(const vorlane::store::Reader& reader);

// Writes a store of `result` with `records` afresh at `path`; throws StoreError.
void writeStore(const QString& path, const AnalysisResult& result,
                const std::vector<vorlane::HttpRecord>& records);

}  // namespace helmdeck
