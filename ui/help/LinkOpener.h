#pragma once

#include <QString>

#include <functional>

class QUrl;

/// Hands an address (web page, e-mail, local document) to whatever opens it. The program uses
/// the desktop's default handler; tests record the requests instead.
class LinkOpener {
public:
    /// Told, perhaps later and always on the window thread, why the address could not be
    /// opened; never told anything when it was.
    using Failed = std::function<void(const QString& reason)>;

    virtual ~LinkOpener() = default;
    /// Asks for the address to be opened and returns at once, without waiting for the outcome.
    virtual void open(const QUrl& address, Failed failed) = 0;
};
