#pragma once

#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// The window thread's sends on their way to a sound server's process callback, and where what
/// is lost on the way is counted.
struct CallbackSends {
    /// Room for 65,536 short messages between two cycles, far more than a hand or a handler
    /// sends, and for four of the largest system exclusive messages. nullptr when the memory
    /// cannot be had.
    static std::unique_ptr<MessageRing> createRing() {
        return MessageRing::create(std::size_t{1} << 16, 4 * DefaultMaxExclusiveSize);
    }

    std::unique_ptr<MessageRing> ring;
    std::atomic<MidiOutputSink*> sink{nullptr};

    /// Window thread. Never waited for: the window must not hang on a server that stalls. A
    /// full ring counts the message lost.
    void queue(std::span<const std::uint8_t> bytes) {
        if (!ring->push(QueuedMessage::from(bytes))) {
            lost(1);
        }
    }
    /// As queue(), for one whole system exclusive.
    void queueExclusive(std::span<const std::uint8_t> bytes) {
        if (!ring->pushExclusive(QueuedMessage::from(bytes.first(1)), bytes)) {
            lost(1);
        }
    }
    /// Any thread, real-time safe.
    void lost(std::uint64_t count) const noexcept {
        if (MidiOutputSink* told = sink.load(std::memory_order_acquire)) {
            told->lost(count);
        }
    }
};
