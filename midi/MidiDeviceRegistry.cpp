/*
 * Gathers the devices of several backends into one list per direction and picks the default
 * output. A listing runs the hook first, then asks the backends in the order they were added, then
 * sorts by kind of device. Each entry carries its backend beside the device, so a caller can open
 * it without knowing who listed it. Nothing is cached here: every call asks the backends anew.
 */
#include "MidiDeviceRegistry.h"

#include <algorithm>

namespace {
// The real devices first, then Midi Through, then the virtual ports: the first entries are always
// the real devices, whichever backend lists them.
void realFirst(std::vector<MidiDeviceRegistry::Entry>& entries) {
    const auto rank = [](const MidiDeviceRegistry::Entry& entry) {
        return entry.device.isVirtual ? 2 : entry.device.isMidiThrough ? 1 : 0;
    };
    // The sort must be stable, as equal ranks keep the order of the backends: ranks 2, 0, 1, 0
    // become 0, 0, 1, 2 with the two real devices in their old order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}
}  // namespace

void MidiDeviceRegistry::addBackend(std::shared_ptr<MidiBackend> backend) {
    m_backends.push_back(std::move(backend));
}

void MidiDeviceRegistry::setDefaultOutput(std::shared_ptr<MidiBackend> backend) {
    m_defaultOutput = std::move(backend);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::outputs() const {
    if (m_beforeListing) {
        m_beforeListing();
    }
    std::vector<Entry> entries;
    for (const auto& backend : m_backends) {
        for (auto& device : backend->outputDevices()) {
            entries.push_back({backend, std::move(device)});
        }
    }
    realFirst(entries);
    return entries;
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::inputs() const {
    if (m_beforeListing) {
        m_beforeListing();
    }
    std::vector<Entry> entries;
    for (const auto& backend : m_backends) {
        for (auto& device : backend->inputDevices()) {
            entries.push_back({backend, std::move(device)});
        }
    }
    realFirst(entries);
    return entries;
}

std::uint64_t MidiDeviceRegistry::serverStarts() const {
    std::uint64_t starts = 0;
    for (const auto& backend : m_backends) {
        starts += backend->serverStarts();
    }
    return starts;
}

MidiDeviceRegistry::Entry MidiDeviceRegistry::defaultOutput() const {
    if (!m_defaultOutput) {
        return {};
    }
    // Neither the hook nor realFirst() runs here: the default is what the backend itself lists
    // first.
    auto devices = m_defaultOutput->outputDevices();
    if (devices.empty()) {
        return {};
    }
    return {m_defaultOutput, devices.front()};
}
