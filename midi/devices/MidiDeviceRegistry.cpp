#include "devices/MidiDeviceRegistry.h"

#include <algorithm>

namespace {
// The real devices first, then Midi Through, then the ports of other copies of the program, then
// the virtual ports: the first entries are always the real devices, whichever backend lists them.
void realFirst(std::vector<MidiDeviceRegistry::Entry>& entries) {
    const auto rank = [](const MidiDeviceRegistry::Entry& entry) {
        return entry.device.isVirtual           ? 3
               : entry.device.isAnotherInstance ? 2
               : entry.device.isMidiThrough     ? 1
                                                : 0;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}
}  // namespace

MidiDeviceRegistry::~MidiDeviceRegistry() {
    waitUntilMade();
}

std::shared_ptr<MidiDeviceRegistry> MidiDeviceRegistry::madeAside(
    std::function<void(MidiDeviceRegistry&)> make) {
    auto registry = std::make_shared<MidiDeviceRegistry>();
    // The thread has the registry by reference: waiting for it is the registry's last act.
    registry->m_made =
        std::async(std::launch::async, [make = std::move(make), &made = *registry] { make(made); });
    return registry;
}

void MidiDeviceRegistry::waitUntilMade() const {
    if (m_made.valid()) {
        m_made.get();
    }
}

void MidiDeviceRegistry::keepFirstListings() {
    m_firstInputs = listing(true);
    m_firstOutputs = listing(false);
}

void MidiDeviceRegistry::addBackend(std::shared_ptr<MidiBackend> backend) {
    m_backends.push_back(std::move(backend));
}

void MidiDeviceRegistry::setDefaultOutput(std::shared_ptr<MidiBackend> backend) {
    m_defaultOutput = std::move(backend);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::outputs() const {
    return firstOrFresh(m_firstOutputs, false);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::inputs() const {
    return firstOrFresh(m_firstInputs, true);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::firstOrFresh(
    std::optional<std::vector<Entry>>& first, bool inputs) const {
    waitUntilMade();  // before first is looked at: the thread making the registry may fill it
    if (first) {
        std::vector<Entry> kept = std::move(*first);
        first.reset();
        return kept;
    }
    return listing(inputs);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::listing(bool inputs) const {
    if (m_beforeListing) {
        m_beforeListing();
    }
    std::vector<Entry> entries;
    for (const auto& backend : m_backends) {
        for (auto& device : inputs ? backend->inputDevices() : backend->outputDevices()) {
            entries.push_back({backend, std::move(device)});
        }
    }
    realFirst(entries);
    return entries;
}

std::uint64_t MidiDeviceRegistry::serverStarts() const {
    waitUntilMade();
    std::uint64_t starts = 0;
    for (const auto& backend : m_backends) {
        starts += backend->serverStarts();
    }
    return starts;
}

MidiDeviceRegistry::Entry MidiDeviceRegistry::defaultOutput() const {
    waitUntilMade();
    if (!m_defaultOutput) {
        return {};
    }
    auto devices = m_defaultOutput->outputDevices();
    if (devices.empty()) {
        return {};
    }
    return {m_defaultOutput, devices.front()};
}
