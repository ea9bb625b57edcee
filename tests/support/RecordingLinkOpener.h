#pragma once

// A link opener that keeps every address it is asked to open, in order, instead of opening it.

#include "help/LinkOpener.h"

#include <QUrl>

#include <memory>
#include <vector>

class RecordingLinkOpener : public LinkOpener {
public:
    explicit RecordingLinkOpener(std::shared_ptr<std::vector<QUrl>> requests)
        : m_requests(std::move(requests)) {}
    void open(const QUrl& address) override { m_requests->push_back(address); }

private:
    std::shared_ptr<std::vector<QUrl>> m_requests;
};
