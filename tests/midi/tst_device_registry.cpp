// The device registry made on a thread of its own while the caller goes on: every listing waits
// for it, the first listing of each direction is the one taken there, and a registry dropped
// before it is made waits for the thread instead of leaving it with nothing.

#include "PortTesting.h"
#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

class DeviceRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void a_listing_waits_for_the_registry_and_the_first_is_the_one_made_there();
    void a_registry_dropped_while_being_made_waits_for_it();
};

void DeviceRegistryTest::a_listing_waits_for_the_registry_and_the_first_is_the_one_made_there() {
    auto loopback = std::make_shared<LoopbackBackend>();
    auto devices = MidiDeviceRegistry::madeAside([loopback](MidiDeviceRegistry& registry) {
        // Slow, as opening a server's client is: the caller lists long before this is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loopback->addInput(QStringLiteral("first in"));
        loopback->addOutput(QStringLiteral("first out"));
        registry.addBackend(loopback);
        registry.setDefaultOutput(loopback);
        registry.keepFirstListings();
        // Comes after the first listing: only the next one shows it.
        loopback->addInput(QStringLiteral("later in"));
    });
    QCOMPARE(deviceNames(devices->inputs()), QStringList{QStringLiteral("first in")});
    QCOMPARE(deviceNames(devices->outputs()), QStringList{QStringLiteral("first out")});
    QCOMPARE(devices->defaultOutput().device.name, QStringLiteral("first out"));
    QCOMPARE(deviceNames(devices->inputs()),
             (QStringList{QStringLiteral("first in"), QStringLiteral("later in")}));
}

void DeviceRegistryTest::a_registry_dropped_while_being_made_waits_for_it() {
    std::atomic<bool> finished{false};
    auto devices = MidiDeviceRegistry::madeAside([&](MidiDeviceRegistry& registry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        registry.addBackend(std::make_shared<LoopbackBackend>());  // the registry is still there
        finished = true;
    });
    devices.reset();
    QVERIFY(finished);
}

QTEST_GUILESS_MAIN(DeviceRegistryTest)
#include "tst_device_registry.moc"
