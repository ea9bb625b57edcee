#pragma once

class QUrl;

/// Hands an address (web page, e-mail, local document) to whatever opens it. The program uses
/// the desktop's default handler; tests record the requests instead.
class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    /// Asks for the address to be opened. Whether that worked is not reported back.
    virtual void open(const QUrl& address) = 0;
};
