#pragma once

#include "backends/MidiBackend.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

/// The devices both ports choose from: every backend's devices in order, and the output that
/// device index -1 (the system default) opens.
class MidiDeviceRegistry {
public:
    struct Entry {
        std::shared_ptr<MidiBackend> backend;
        MidiDevice device;
    };

    MidiDeviceRegistry() = default;
    /// Waits for a registry still being made.
    ~MidiDeviceRegistry();
    MidiDeviceRegistry(const MidiDeviceRegistry&) = delete;
    MidiDeviceRegistry& operator=(const MidiDeviceRegistry&) = delete;

    /// A registry that make fills on a thread of its own, started now: the servers are asked
    /// while the caller goes on (making the windows). Every listing waits until make has
    /// returned; what make does must not need the caller's thread (no Qt object with a thread
    /// of its own, such as a socket notifier). The first listing of each direction is the one
    /// make took last (keepFirstListings), when it took one.
    static std::shared_ptr<MidiDeviceRegistry> madeAside(
        std::function<void(MidiDeviceRegistry&)> make);
    /// Lists both directions now; the first inputs() and outputs() give these.
    void keepFirstListings();

    void addBackend(std::shared_ptr<MidiBackend> backend);
    /// The default output is the first output device of this backend.
    void setDefaultOutput(std::shared_ptr<MidiBackend> backend);

    /// A fresh listing of every backend's devices: the real devices, then Midi Through, then the
    /// virtual ports of every backend.
    std::vector<Entry> outputs() const;
    std::vector<Entry> inputs() const;
    /// The default output, or an entry without backend when none was set.
    Entry defaultOutput() const;
    /// Runs before every listing (to look for servers, and name devices by what is found).
    void setBeforeListing(std::function<void()> beforeListing) {
        m_beforeListing = std::move(beforeListing);
    }
    /// Every backend's serverStarts(), added up.
    std::uint64_t serverStarts() const;

private:
    std::function<void()> m_beforeListing;
    std::vector<Entry> listing(bool inputs) const;
    // The listing kept in first, which is then given up, or else a fresh one.
    std::vector<Entry> firstOrFresh(std::optional<std::vector<Entry>>& first, bool inputs) const;
    void waitUntilMade() const;

    mutable std::future<void> m_made;  // valid until waited for
    mutable std::optional<std::vector<Entry>> m_firstInputs;
    mutable std::optional<std::vector<Entry>> m_firstOutputs;
    std::vector<std::shared_ptr<MidiBackend>> m_backends;
    std::shared_ptr<MidiBackend> m_defaultOutput;
};
