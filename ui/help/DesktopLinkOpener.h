#pragma once

#include "help/LinkOpener.h"

#include <QObject>

/// Opens addresses with the desktop's default handler: xdg-open where there is one, run aside
/// and judged by how it ends, else Qt's own request to the desktop.
class DesktopLinkOpener : public LinkOpener {
public:
    void open(const QUrl& address, Failed failed) override;

    /// What an xdg-open that ended with the exit code means, for the user.
    static QString xdgOpenFailure(int exitCode);

private:
    QObject m_running;  // parent of the xdg-open runs not ended yet
};
