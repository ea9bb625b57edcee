#include "TerminationSignals.h"

#include "concurrency/ThreadWaker.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace {
// The waker's descriptor that the handler writes to; -1 while no handler is set.
std::atomic<int> wakeDescriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may read it");
}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    try {
        m_waker = new ThreadWaker(this);
    } catch (const std::system_error&) {
        return;  // the default handling stays: the program just ends
    }
    connect(m_waker, &ThreadWaker::woken, this, &TerminationSignals::terminationRequested);
    wakeDescriptor.store(m_waker->signalDescriptor());
    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (!m_waker) {
        return;
    }
    // The handler goes first, so that no signal writes to a closed pipe.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    wakeDescriptor.store(-1);
    delete m_waker;
    m_waker = nullptr;
}

void TerminationSignals::handle(int) {
    // Only what is safe in a signal handler: one byte down the waker's pipe, which never blocks,
    // and errno left as the interrupted code had it.
    const int interruptedErrno = errno;
    const int descriptor = wakeDescriptor.load();
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &byte, 1);
    }
    errno = interruptedErrno;
}
