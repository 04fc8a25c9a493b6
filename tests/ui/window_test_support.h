// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers shared by the window's QTest suites.

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QTimer>

namespace helmdeck::testing {

inline QString sample(const char* name) {
    return QStringLiteral(VORLANE_SOURCE_DIR "/samples/") + QLatin1String(name);
}

// Runs `look` on the first visible dialog of type D, then ends it with `finish` (accept by
// default), so a test can drive a modal dialog that the window opens.
template <class D, class F>
void whenDialogOpens(F look, void (QDialog::*finish)() = &QDialog::accept) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, look, finish] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<D*>(w); d && d->isVisible()) {
                timer->stop();
                timer->deleteLater();
                look(d);
                (d->*finish)();
                return;
            }
        }
    });
    timer->start();
}

}  // namespace helmdeck::testing
