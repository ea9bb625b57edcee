#pragma once

#include <QObject>

#include <atomic>

class QSocketNotifier;

/// Wakes the thread that made it from any other thread, a real-time one included: wake() only
/// writes a byte to a pipe (and not even that while a wake is pending), so it takes no lock and
/// allocates nothing, unlike posting a Qt event. woken() is emitted on the owning thread.
class ThreadWaker : public QObject {
    Q_OBJECT

public:
    explicit ThreadWaker(QObject* parent = nullptr);
    ~ThreadWaker() override;

    /// Any thread. Several wakes before the owner runs give one woken().
    void wake() noexcept;
    /// For a signal handler, which may call write(2) and nothing of ours: a byte written to this
    /// descriptor wakes the owner as wake() does. It never blocks; a full pipe holds a wake.
    int signalDescriptor() const noexcept { return m_write; }

signals:
    void woken();

private:
    void readable();

    int m_read = -1;
    int m_write = -1;
    std::atomic<bool> m_pending{false};
    QSocketNotifier* m_notifier = nullptr;
};
