#pragma once

// Small pieces the port tests share.

#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

/// One ErrorRaised report as a test records it.
struct ReportedError {
    int code;
    QString text;
};

/// Runs the event loop flat out until done() holds or the time is up. For floods, where every
/// pass of the loop counts: QTest::qWaitFor sleeps between passes.
inline void spinUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

/// The names the list shows, in its order.
inline QStringList deviceNames(const std::vector<MidiDeviceRegistry::Entry>& devices) {
    QStringList names;
    for (const auto& entry : devices) {
        names << entry.device.name;
    }
    return names;
}

/// The index of the listed device called name, or -1.
inline std::int16_t deviceIndex(const std::vector<MidiDeviceRegistry::Entry>& devices,
                                const QString& name) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].device.name == name) {
            return static_cast<std::int16_t>(i);
        }
    }
    return -1;
}

/// Given &MidiDevice::portName: the index of the device whose backend port that is
/// ("client:port", whatever prefix the list gives its name), or -1.
inline std::int16_t deviceIndex(const std::vector<MidiDeviceRegistry::Entry>& devices,
                                const QByteArray& portName, QByteArray MidiDevice::*field) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].device.*field == portName) {
            return static_cast<std::int16_t>(i);
        }
    }
    return -1;
}
inline std::int16_t deviceIndex(const std::vector<MidiDeviceRegistry::Entry>& devices,
                                const QString& portName, QByteArray MidiDevice::*field) {
    return deviceIndex(devices, portName.toUtf8(), field);
}

/// Lists the port's devices anew and selects the one whose backend port ("client:port") is
/// portName; returns the index selected, -1 when no device is that port.
template <typename Port>
std::int16_t selectByPortName(Port& port, const MidiDeviceRegistry& devices,
                              const QString& portName) {
    static_assert(std::is_same_v<Port, MidiInput> || std::is_same_v<Port, MidiOutput>);
    port.DeviceCount();
    const auto listing = std::is_same_v<Port, MidiInput> ? devices.inputs() : devices.outputs();
    port.setDeviceIndex(deviceIndex(listing, portName, &MidiDevice::portName));
    return port.DeviceIndex();
}

/// Opens and starts the input listed under a name that ends with portName, with thru on and
/// channel 16 the selected channel: every message on channels 1 to 15 passes on in the cycle it
/// arrives in. False, with nothing opened, when no input is listed so.
inline bool startThruFrom(MidiInput& input, const QString& portName) {
    const std::int16_t count = input.DeviceCount();
    std::int16_t index = 0;
    for (; index < count; ++index) {
        input.setDeviceIndex(index);
        if (input.DeviceName().endsWith(portName)) {
            break;
        }
    }
    if (index == count) {
        return false;
    }
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    ThruRules rules;
    rules.enabled = true;
    rules.channel = 15;
    rules.patchListFilled = true;
    input.publishThruRules(rules);
    return true;
}
