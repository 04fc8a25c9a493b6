// SPDX-License-Identifier: Apache-2.0
#pragma once
// The zone in which the window shows its own times (the history's time cells, the report's
// generation time): the setting display/timeZone, chosen under 视图 → 显示时区.

#include <string>

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

namespace helmdeck {

inline constexpr const char* timeZoneKey = "display/timeZone";

// The chosen zone; "local" (the process's zone, TZ) when none is set or the setting names a
// zone the clock does not know.
std::string displayTimeZone();

// The current time in the chosen zone, with its offset.
QString displayNow();

// Picks the zone from the clock's list (typing a name works too); OK stores it.
class TimeZoneDialog : public QDialog {
    Q_OBJECT

public:
    explicit TimeZoneDialog(QWidget* parent = nullptr);

    QComboBox* combo() const { return m_combo; }
    // Stores the zone in the combo as the setting, when the clock knows it.
    bool store();
    // Closes only once the zone is stored.
    void accept() override;

private:
    void showExample();

    QComboBox* m_combo = nullptr;
    QLabel* m_example = nullptr;
    QPushButton* m_ok = nullptr;
};

}  // namespace helmdeck
