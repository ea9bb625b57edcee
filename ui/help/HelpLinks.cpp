/*
 * Derives the manual's path from the executable's directory and a path fixed at compile time, and
 * its encoded file URL.
 */
#include "help/HelpLinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

QString manualPath(const QString& applicationDir) {
    return QDir::cleanPath(
        QDir(applicationDir).absoluteFilePath(QString::fromUtf8(VELMORO_MANUAL_FROM_BINDIR)));
}

QString manualAddress() {
    return QUrl::fromLocalFile(manualPath(QCoreApplication::applicationDirPath()))
        .toString(QUrl::FullyEncoded);
}
