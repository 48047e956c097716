#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

// With FERROWIND_SHOTS set to a folder, saves a picture of the widget there for a look by eye.
inline void saveShot(QWidget* widget, const QString& name)
{
    const QString shots = qEnvironmentVariable("FERROWIND_SHOTS");
    if (shots.isEmpty())
        return;
    QDir().mkpath(shots);
    EXPECT_TRUE(widget->grab().save(QDir(shots).filePath(name)));
}
