#pragma once

// A link opener that keeps every address it is asked to open, in order, instead of opening it;
// told to, it says from the event loop that each could not be opened, as the desktop would.

#include "help/LinkOpener.h"

#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

class RecordingLinkOpener : public LinkOpener {
public:
    explicit RecordingLinkOpener(std::shared_ptr<std::vector<QUrl>> requests,
                                 QString failure = QString())
        : m_requests(std::move(requests)), m_failure(std::move(failure)) {}
    void open(const QUrl& address, Failed failed) override {
        m_requests->push_back(address);
        if (!m_failure.isEmpty()) {
            QTimer::singleShot(
                0, [failed = std::move(failed), failure = m_failure] { failed(failure); });
        }
    }

private:
    std::shared_ptr<std::vector<QUrl>> m_requests;
    QString m_failure;  // why every request fails; empty: none does
};
