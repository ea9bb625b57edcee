#pragma once

#include <atomic>

/// Wakes a thread that waits in poll() on readDescriptor() from any other thread, a real-time
/// one included: wake() only writes a byte to a pipe, and not even that while a wake is pending,
/// so it takes no lock and allocates nothing.
///
/// The waiting thread calls clear() once poll() says the descriptor is readable, and only then
/// looks at what it was woken for: a wake() that comes after the look wakes it again, one that
/// comes before is seen by the look. clear() takes the pending flag with an exchange, so the
/// producer's publishing and the consumer's look cannot both miss each other.
class Waker {
public:
    /// Throws std::system_error when there is no pipe to be had.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    /// Any thread: after publishing what the waiting thread is to find.
    void wake() noexcept;
    /// The waiting thread, before it looks: empties the pipe and takes the pending wake.
    void clear() noexcept;
    int readDescriptor() const noexcept { return m_read; }
    /// For a signal handler, which may call write(2) and nothing of ours: a byte written to this
    /// descriptor wakes the thread as wake() does. It never blocks; a full pipe holds a wake.
    int writeDescriptor() const noexcept { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
    std::atomic<bool> m_pending{false};
};
