/*
 * Lets a Qt socket notifier watch the waker's pipe; readable() empties it first, as unread bytes
 * would make the notifier fire again.
 */
#include "concurrency/ThreadWaker.h"

#include <QSocketNotifier>

ThreadWaker::ThreadWaker(QObject* parent) : QObject(parent) {
    m_notifier = new QSocketNotifier(m_waker.readDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ThreadWaker::readable);
}

ThreadWaker::~ThreadWaker() {
    delete m_notifier;  // before the pipe closes
}

void ThreadWaker::readable() {
    m_waker.clear();
    emit woken();
}
