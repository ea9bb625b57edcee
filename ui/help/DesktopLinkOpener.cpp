/*
 * Hands an address to the desktop and reports a failure through the caller's callback, in words
 * for the user; success is not reported. On Unix other than macOS it starts xdg-open as a child
 * process and returns, and the process's signals bring the outcome later. If xdg-open is missing
 * or does not start, or on another platform, Qt's own opener takes over.
 */
#include "help/DesktopLinkOpener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <memory>
#include <utility>

namespace {
QString noHandler() {
    return QCoreApplication::translate("DesktopLinkOpener",
                                       "The desktop has no program that opens it.");
}

void openThroughQt(const QUrl& address, const LinkOpener::Failed& failed) {
    if (!QDesktopServices::openUrl(address)) {
        failed(noHandler());
    }
}
}  // namespace

QString DesktopLinkOpener::xdgOpenFailure(int exitCode) {
    // The exit codes xdg-open documents.
    switch (exitCode) {
        case 1:
            return QCoreApplication::translate(
                "DesktopLinkOpener", "xdg-open did not understand the request (exit code 1).");
        case 2:
            return QCoreApplication::translate("DesktopLinkOpener",
                                               "xdg-open found no such file (exit code 2).");
        case 3:
            return QCoreApplication::translate(
                "DesktopLinkOpener", "xdg-open found no program that opens it (exit code 3).");
        case 4:
            return QCoreApplication::translate(
                "DesktopLinkOpener", "The program xdg-open chose could not open it (exit code 4).");
        default:
            return QCoreApplication::translate("DesktopLinkOpener",
                                               "xdg-open ended with exit code %1.")
                .arg(exitCode);
    }
}

void DesktopLinkOpener::open(const QUrl& address, Failed failed) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) {
        // Here a failure is reported before open returns, while with xdg-open it normally comes
        // from the event loop, so callers must cope with both.
        openThroughQt(address, failed);
        return;
    }
    // xdg-open may take its time (it can even wait for the browser it starts), so it runs
    // aside and its end is judged when it comes. Its words go to the program's own terminal.
    auto* run = new QProcess(&m_running);
    run->setProcessChannelMode(QProcess::ForwardedChannels);
    run->setInputChannelMode(QProcess::ForwardedInputChannel);
    // Either handler below may need the callback, so both hold the same one.
    auto shared = std::make_shared<Failed>(std::move(failed));
    QObject::connect(run, &QProcess::finished, run,
                     [run, shared](int exitCode, QProcess::ExitStatus status) {
                         // Deletion is deferred because the process is still emitting this signal.
                         run->deleteLater();
                         if (status == QProcess::CrashExit) {
                             (*shared)(QCoreApplication::translate(
                                 "DesktopLinkOpener", "xdg-open stopped before it was done."));
                         } else if (exitCode != 0) {
                             (*shared)(xdgOpenFailure(exitCode));
                         }
                     });
    QObject::connect(run, &QProcess::errorOccurred, run,
                     [run, shared, address](QProcess::ProcessError error) {
                         // A crash raises errorOccurred as well as finished, so only a failed
                         // start, after which finished does not come, is handled here; otherwise
                         // one failure would be reported twice.
                         if (error == QProcess::FailedToStart) {
                             run->deleteLater();
                             openThroughQt(address, *shared);
                         }
                     });
    // The address goes as a single argument without a shell, so characters such as & keep their
    // plain meaning.
    run->start(xdgOpen, {address.toString(QUrl::FullyEncoded)});
#else
    openThroughQt(address, failed);
#endif
}
