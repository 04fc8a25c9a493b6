// SPDX-License-Identifier: Apache-2.0
#pragma once
// "Save carved files": the files that a record's body carries (images, archives, documents,
// executables, scripts), written into a folder the analyst picks.

#include <QString>
#include <QStringList>

#include "carving/dredgen.h"
#include "model/record.h"

class QWidget;

namespace helmdeck {

// The signature table the window carves with: set once at start-up (dredgen::load_signatures),
// the built-in table until then.
const vorlane::dredgen::SignatureTable& carvingSignatures();
void setCarvingSignatures(vorlane::dredgen::SignatureTable table);

// Writes every carved file of the record into `directory` under its suggested name (a number is
// added rather than replacing an existing file). Returns the paths written; on a failure it
// stops, keeps what it wrote and sets `error`.
QStringList saveCarvedFiles(
    const vorlane::HttpRecord& record, const QString& directory, QString* error = nullptr,
    const vorlane::dredgen::SignatureTable& signatures = carvingSignatures());

// Asks for a folder, saves, and says what was written (plain text). Returns the paths written;
// `folder` gets the folder chosen (empty when the dialog was cancelled), `error` what failed.
QStringList saveCarvedFilesWithDialog(QWidget* parent, const vorlane::HttpRecord& record,
                                      QString* folder = nullptr, QString* error = nullptr);

}  // namespace helmdeck
