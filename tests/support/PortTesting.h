#pragma once

// Small pieces the port tests share.

#include "MidiDeviceRegistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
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
