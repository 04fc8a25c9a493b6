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

// The folder the stores go to (QSettings "analysis/storeFolder"): the program's current
// directory (the default), the input's own folder, or "analyses" under the application's data
// folder.
enum class StoreFolder { Working, BesideInput, AppData };
StoreFolder storeFolderSetting();
void setStoreFolderSetting(StoreFolder folder);

struct StoreLocation {
    QString path;  // empty when no folder can take the store
    // The chosen folder could not be written: the store went to the data folder instead.
    bool fellBack = false;
    QString chosenFolder;  // the folder of the setting, for the message
};

// Where the analysis of `input` is kept: "<name>-<8 hex of its path>.vorlane" in the folder of
// the setting (two inputs of one name do not meet), or under the application's data folder
// when that folder cannot be written. Never the input's own name.
StoreLocation storeLocation(const QString& input, StoreFolder folder);
inline StoreLocation storeLocation(const QString& input) {
    return storeLocation(input, storeFolderSetting());
}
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
