#include "concurrency/Waker.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

Waker::Waker() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "no pipe to wake a thread with");
    }
    m_read = ends[0];
    m_write = ends[1];
}

Waker::~Waker() {
    ::close(m_read);
    ::close(m_write);
}

void Waker::wake() noexcept {
    if (!m_pending.exchange(true, std::memory_order_acq_rel)) {
        const char byte = 1;
        // A full pipe already holds a wake, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(m_write, &byte, 1);
    }
}

void Waker::clear() noexcept {
    std::array<char, 64> bytes;
    while (::read(m_read, bytes.data(), bytes.size()) > 0) {
    }
    // A read-modify-write, not a store: a store could take effect after the look that follows
    // (the store-buffering pattern), and a wake() in between would then see the flag still set
    // and write nothing, while the look missed what it published. The exchange either comes
    // before that wake()'s (which then writes a byte) or reads its flag and so sees what it
    // published.
    m_pending.exchange(false, std::memory_order_acq_rel);
}
