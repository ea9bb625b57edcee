/*
 * One detached worker runs queued closures in order, while run() waits on the same condition
 * variable until the finished count reaches its request's number or the bound passes. The first
 * timeout sets a flag that stays set, so later calls queue nothing.
 */
#include "BoundedRequests.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct BoundedRequests::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    bool stalled = false;
    bool stopping = false;
};

BoundedRequests::BoundedRequests(std::chrono::milliseconds bound)
    : m_shared(std::make_shared<Shared>()), m_bound(bound) {
    // The thread holds the shared state itself, so it may outlive this object.
    std::thread([shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        while (true) {
            shared->changed.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->queue.empty()) {
                return;  // stopping, with nothing left to do
            }
            std::function<void()> request = std::move(shared->queue.front());
            shared->queue.pop_front();
            // Unlocked while the request runs, or a blocked one would keep run() from returning at
            // its bound.
            lock.unlock();
            request();
            request = nullptr;  // what it owns goes here, off the caller's thread
            lock.lock();
            ++shared->done;
            shared->changed.notify_all();
        }
    }).detach();
}

BoundedRequests::~BoundedRequests() {
    std::lock_guard lock(m_shared->mutex);
    // Requests still queued run first: the worker returns only once the queue is empty.
    m_shared->stopping = true;
    m_shared->changed.notify_all();
}

bool BoundedRequests::run(std::function<void()> request) {
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->stalled) {
        return false;
    }
    m_shared->queue.push_back(std::move(request));
    // The third request gets 3 and waits for done to reach 3.
    const std::uint64_t number = ++m_shared->queued;
    m_shared->changed.notify_all();
    if (m_shared->changed.wait_for(lock, m_bound, [&] { return m_shared->done >= number; })) {
        return true;
    }
    m_shared->stalled = true;
    return false;
}

bool BoundedRequests::stalled() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->stalled;
}

bool BoundedRequests::stallEnded() const {
    std::lock_guard lock(m_shared->mutex);
    // Nothing is queued after a stall, so queued stays fixed, say at 3, until done catches up from
    // 2.
    return m_shared->stalled && m_shared->done == m_shared->queued;
}
