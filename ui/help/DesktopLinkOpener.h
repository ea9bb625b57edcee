#pragma once

#include "help/LinkOpener.h"

/// Opens addresses with the desktop's default handler (xdg-open on Linux) through Qt.
class DesktopLinkOpener : public LinkOpener {
public:
    void open(const QUrl& address) override;
};
