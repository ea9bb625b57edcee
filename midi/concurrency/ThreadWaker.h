#pragma once

#include "concurrency/Waker.h"

#include <QObject>

class QSocketNotifier;

/// A Waker for the thread that made it, which runs a Qt event loop: woken() is emitted on that
/// thread, after the wake has been taken, so a wake during the slots gives another woken().
class ThreadWaker : public QObject {
    Q_OBJECT

public:
    explicit ThreadWaker(QObject* parent = nullptr);
    ~ThreadWaker() override;

    /// Any thread. Several wakes before the owner runs give one woken().
    void wake() noexcept { m_waker.wake(); }
    /// For a signal handler (Waker::writeDescriptor).
    int signalDescriptor() const noexcept { return m_waker.writeDescriptor(); }

signals:
    void woken();

private:
    void readable();

    Waker m_waker;
    QSocketNotifier* m_notifier = nullptr;
};
