#pragma once

// What a benchmark with windows sets before it makes its QApplication: the program's name, so
// that the windows read the settings the program reads, and drawing offscreen when neither a
// platform nor an X server is given, so that it also runs where no display is.

#include <QCoreApplication>
#include <QString>

inline void prepareApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QCoreApplication::setApplicationName(QStringLiteral("Velmoro"));
}
