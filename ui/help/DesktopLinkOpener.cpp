#include "help/DesktopLinkOpener.h"

#include <QDesktopServices>
#include <QUrl>

void DesktopLinkOpener::open(const QUrl& address) {
    // A target nothing can open goes unreported: the menu entry simply does nothing visible.
    static_cast<void>(QDesktopServices::openUrl(address));
}
