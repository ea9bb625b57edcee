#include "HelpLinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

QString manualPath(const QString& applicationDir) {
    QString installed = QDir::cleanPath(
        QDir(applicationDir).absoluteFilePath(QString::fromUtf8(VELMORO_MANUAL_FROM_BINDIR)));
    if (QFileInfo::exists(installed)) {
        return installed;
    }
    QString sourceCopy = QString::fromUtf8(VELMORO_MANUAL_IN_SOURCE);
    if (QFileInfo::exists(sourceCopy)) {
        return sourceCopy;
    }
    return installed;
}

QString manualAddress() {
    return QUrl::fromLocalFile(manualPath(QCoreApplication::applicationDirPath()))
        .toString(QUrl::FullyEncoded);
}
