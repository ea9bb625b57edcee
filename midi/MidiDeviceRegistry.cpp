#include "MidiDeviceRegistry.h"

#include <algorithm>

namespace {
// Virtual ports end each list, so the first entries are always the real devices.
void virtualLast(std::vector<MidiDeviceRegistry::Entry>& entries) {
    std::stable_partition(entries.begin(), entries.end(), [](const MidiDeviceRegistry::Entry& entry) {
        return !entry.device.isVirtual;
    });
}
}  // namespace

void MidiDeviceRegistry::addBackend(std::shared_ptr<MidiBackend> backend) {
    m_backends.push_back(std::move(backend));
}

void MidiDeviceRegistry::setDefaultOutput(std::shared_ptr<MidiBackend> backend) {
    m_defaultOutput = std::move(backend);
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::outputs() const {
    std::vector<Entry> entries;
    for (const auto& backend : m_backends) {
        for (auto& device : backend->outputDevices()) {
            entries.push_back({backend, std::move(device)});
        }
    }
    virtualLast(entries);
    return entries;
}

std::vector<MidiDeviceRegistry::Entry> MidiDeviceRegistry::inputs() const {
    std::vector<Entry> entries;
    for (const auto& backend : m_backends) {
        for (auto& device : backend->inputDevices()) {
            entries.push_back({backend, std::move(device)});
        }
    }
    virtualLast(entries);
    return entries;
}

MidiDeviceRegistry::Entry MidiDeviceRegistry::defaultOutput() const {
    if (!m_defaultOutput) {
        return {};
    }
    auto devices = m_defaultOutput->outputDevices();
    if (devices.empty()) {
        return {};
    }
    return {m_defaultOutput, devices.front()};
}
