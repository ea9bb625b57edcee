#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {
int wakeFds[2] = {-1, -1};  // the handler writes, the window thread reads
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, wakeFds) != 0) {
        return;  // the default handling stays: the program just ends
    }
    m_notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // The byte only wakes this thread: what it holds, or whether it came, tells nothing.
        [[maybe_unused]] const ssize_t got = ::read(wakeFds[1], &byte, 1);
        emit terminationRequested();
    });
    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (!m_notifier) {
        return;
    }
    // The handler goes first, so that no signal writes to a closed socket.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    for (int& fd : wakeFds) {
        ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::handle(int) {
    // Only what is safe in a signal handler: one byte down the pipe.
    // A full socket already holds a wake for the window thread.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[0], &byte, 1);
}
