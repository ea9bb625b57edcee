#pragma once

#include "MidiBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/// The devices both ports choose from: every backend's devices in order, and the output that
/// device index -1 (the system default) opens.
class MidiDeviceRegistry {
public:
    struct Entry {
        std::shared_ptr<MidiBackend> backend;
        MidiDevice device;
    };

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
    std::vector<std::shared_ptr<MidiBackend>> m_backends;
    std::shared_ptr<MidiBackend> m_defaultOutput;
};
