#pragma once

#include <chrono>
#include <functional>
#include <memory>

/// Runs requests to a server that can block (libjack's, which wait for the server's answer) on
/// a thread of their own, so that the caller waits for each at most a bound. A request that
/// takes longer leaves the server counted as stalled: the request goes on alone on its thread,
/// and every later one is refused at once, without waiting, until this is destroyed.
///
/// A request must own what it uses (capture by value): its caller may be gone when it ends.
/// Destroying never waits either: a thread held by a stalled server is left to end by itself.
class BoundedRequests {
public:
    explicit BoundedRequests(std::chrono::milliseconds bound);
    ~BoundedRequests();
    BoundedRequests(const BoundedRequests&) = delete;
    BoundedRequests& operator=(const BoundedRequests&) = delete;

    /// Runs request and waits until it has ended or the bound has passed; true when it ended.
    /// false at once, without running it, once the server counts as stalled.
    bool run(std::function<void()> request);
    /// Whether a request has outlasted its bound.
    bool stalled() const;
    /// Whether the request that outlasted its bound has ended since (the server answered).
    bool stallEnded() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    const std::chrono::milliseconds m_bound;
};
