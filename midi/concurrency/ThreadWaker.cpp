#include "concurrency/ThreadWaker.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

ThreadWaker::ThreadWaker(QObject* parent) : QObject(parent) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "no pipe to wake a thread with");
    }
    m_read = ends[0];
    m_write = ends[1];
    m_notifier = new QSocketNotifier(m_read, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ThreadWaker::readable);
}

ThreadWaker::~ThreadWaker() {
    delete m_notifier;
    ::close(m_read);
    ::close(m_write);
}

void ThreadWaker::wake() noexcept {
    if (!m_pending.exchange(true, std::memory_order_acq_rel)) {
        const char byte = 1;
        // A full pipe already holds a wake, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(m_write, &byte, 1);
    }
}

void ThreadWaker::readable() {
    std::array<char, 64> bytes;
    while (::read(m_read, bytes.data(), bytes.size()) > 0) {
    }
    // Cleared before the owner looks, so a wake during its work gives another woken().
    m_pending.store(false, std::memory_order_release);
    emit woken();
}
