// Pictures of what a test shows, for looking at.
#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

namespace qel::test {

// `widget` as `<name>.png`, only when QEL_TEST_SHOTS names a folder to put it in.
inline void saveShot(QWidget* widget, const QString& name)
{
    const QString shots = qEnvironmentVariable("QEL_TEST_SHOTS");
    if (shots.isEmpty() || !widget || !QDir().mkpath(shots))
        return;
    widget->grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace qel::test
