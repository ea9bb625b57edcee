// Each device is listed once, by the rules the program lists the machine's devices by
// (docs/architecture.md): started plainly where PipeWire runs, its graph's MIDI ports come from
// PipeWire itself; under pw-jack (libjack is PipeWire's) they come through JACK, and not a
// second time natively; with a real jackd beside PipeWire each lists its own, and the names then
// carry the API in front. The program's own ports are never listed.
//
// VELMORO_DEVICES_EXPECT says which of these the test runs under: "pipewire", "pipewire-jack"
// or "jackd-and-pipewire".
#include "ExactJackPeer.h"
#include "PipeWirePeer.h"
#include "PortTesting.h"
#include "devices/SystemDevices.h"

#include <QTest>

namespace {

const QString ClientName = QStringLiteral("Velmoro");

// The entries that name this port, whatever API is in front.
QStringList entriesFor(const QStringList& names, const QByteArray& port) {
    QStringList found;
    for (const QString& name : names) {
        if (name == QString::fromUtf8(port) || name.endsWith(QStringLiteral(": ") + port)) {
            found << name;
        }
    }
    return found;
}

}  // namespace

class SystemDevicesTest : public QObject {
    Q_OBJECT

private slots:
    void every_midi_port_is_listed_once();
};

void SystemDevicesTest::every_midi_port_is_listed_once() {
    const QString expect = qEnvironmentVariable("VELMORO_DEVICES_EXPECT");
    QVERIFY2(!expect.isEmpty(), "VELMORO_DEVICES_EXPECT is not set");
    PipeWirePeer peer(QStringLiteral("velmoro-listed-peer"));
    QVERIFY(peer.start());
    std::unique_ptr<ExactJackPeer> jackPeer;
    if (expect == QStringLiteral("jackd-and-pipewire")) {
        jackPeer = std::make_unique<ExactJackPeer>(QStringLiteral("velmoro-jack-peer"));
        QVERIFY2(jackPeer->start(), qPrintable(jackPeer->lastError()));
    }
    auto devices = createSystemDevices(ClientName);
    // The first listing opens the clients: the second sees the graph with them in it.
    devices->inputs();
    const QStringList inputs = deviceNames(devices->inputs());
    const QStringList outputs = deviceNames(devices->outputs());
    const QString lists = inputs.join(QStringLiteral(" | ")) + QStringLiteral(" || ") +
                          outputs.join(QStringLiteral(" | "));

    const QStringList sending = entriesFor(inputs, peer.sendPort());
    const QStringList receiving = entriesFor(outputs, peer.receivePort());
    QVERIFY2(sending.size() == 1, qPrintable(lists));
    QVERIFY2(receiving.size() == 1, qPrintable(lists));
    for (const QStringList& list : {inputs, outputs}) {
        for (const QString& name : list) {
            QVERIFY2(!name.contains(ClientName + QStringLiteral(":")), qPrintable(lists));
        }
    }
    if (expect == QStringLiteral("pipewire")) {
        // Natively: no JACK entry at all (no jackd runs), and no API in front unless the
        // machine's ALSA sequencer lists too.
        QVERIFY2(!lists.contains(QStringLiteral("JACK: ")), qPrintable(lists));
        QVERIFY2(sending[0] == QString::fromUtf8(peer.sendPort()) ||
                     sending[0].startsWith(QStringLiteral("PipeWire: ")),
                 qPrintable(sending[0]));
    } else if (expect == QStringLiteral("pipewire-jack")) {
        // Through PipeWire's JACK, as before there was a native way.
        QVERIFY2(!lists.contains(QStringLiteral("PipeWire: ")), qPrintable(lists));
    } else {
        QCOMPARE(sending[0], QStringLiteral("PipeWire: ") + QString::fromUtf8(peer.sendPort()));
        QCOMPARE(entriesFor(inputs, jackPeer->outputPort().toUtf8()),
                 QStringList{QStringLiteral("JACK: ") + jackPeer->outputPort()});
        QCOMPARE(entriesFor(outputs, jackPeer->inputPort().toUtf8()),
                 QStringList{QStringLiteral("JACK: ") + jackPeer->inputPort()});
    }
}

QTEST_GUILESS_MAIN(SystemDevicesTest)
#include "tst_system_devices.moc"
