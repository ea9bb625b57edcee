// The program's own virtual ports on JACK, with another program (a Python peer) connected.
#include "MidiPeerProcess.h"
#include "backends/jack/JackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The JACK name of one of the program's virtual ports: %1 is "input" or "output".
const QString VirtualPort = QStringLiteral("^Velmoro[^:]*:virtual %1$");

// Holds only the JACK backend, so the indexes the tests use count JACK devices alone. The test
// shares the registry with its port and can compare the port's answers with the registry's own
// list.
std::shared_ptr<MidiDeviceRegistry> jackDevices() {
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(JackBackend::create(QStringLiteral("Velmoro")));
    return devices;
}

}  // namespace

// Both tests select the last device, open it, and only then start the peer, which finds the
// virtual port by a name pattern.
class VirtualPortsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this first and skips the tests if it fails, so a missing server shows as one
    // clear message.
    void initTestCase() {
        QVERIFY2(JackBackend::create(QStringLiteral("VelmoroProbe")),
                 "no JACK server: the jack fixture starts one");
    }

    void peer_receives_what_the_virtual_output_sends() {
        auto devices = jackDevices();
        MidiOutput port(devices);
        QSignalSpy errors(&port, &MidiOutput::ErrorRaised);
        const std::int16_t count = port.DeviceCount();
        QVERIFY(count >= 1);
        // The virtual port is the last entry: with a count of 1 it is index 0. The check above
        // keeps the index from becoming -1.
        port.setDeviceIndex(static_cast<std::int16_t>(count - 1));
        QVERIFY(devices->outputs().back().device.isVirtual);
        QCOMPARE(port.DeviceName(),
                 QStringLiteral("Velmoro virtual output (other programs connect here)"));
        port.setCommand(MidiOutput::CommandOpen);
        QVERIFY(port.PortHandle() >= 1);

        // The pattern becomes "^Velmoro[^:]*:virtual output$", which still matches if the client
        // name carries a suffix before the colon.
        MidiPeerProcess peer(QStringLiteral("velmoro-peer"),
                             {QStringLiteral("--connect-from"), VirtualPort.arg("output")});
        QString why;
        QVERIFY2(peer.start(&why), qPrintable(why));

        // The peer's port is a device; ours, the virtual one included, is not.
        const std::int16_t withPeer = port.DeviceCount();
        // The exact count holds only while no other JACK client adds or removes a MIDI port during
        // the test.
        QCOMPARE(withPeer, static_cast<std::int16_t>(count + 1));
        const std::vector<MidiDeviceRegistry::Entry> listed = devices->outputs();
        QCOMPARE(listed.size(), static_cast<std::size_t>(withPeer));
        bool peerListed = false;
        // The loop moves the index of a port that is already open and ends on the virtual entry
        // again, now one place further on: opened at 0, it ends at 1.
        for (std::int16_t i = 0; i < withPeer; ++i) {
            port.setDeviceIndex(i);
            const QString name = port.DeviceName();
            const bool isVirtual = listed[static_cast<std::size_t>(i)].device.isVirtual;
            QCOMPARE(listed[static_cast<std::size_t>(i)].device.name, name);
            peerListed = peerListed || name.startsWith(QStringLiteral("velmoro-peer-"));
            // The comparison is case-sensitive, so the peer's "velmoro-peer-" does not trip it.
            QVERIFY2(isVirtual || !name.startsWith(QStringLiteral("Velmoro")), qPrintable(name));
            QCOMPARE(isVirtual, i == withPeer - 1);
        }
        QVERIFY(peerListed);

        // The second message is a note-on with velocity 0, which MIDI treats as a note-off. It
        // must arrive as 144, 60, 0, not rewritten as status 128.
        for (const auto& [status, data1, data2] :
             {std::array{0x90, 60, 100}, std::array{0x90, 60, 0}}) {
            port.setStatus(static_cast<std::int16_t>(status));
            port.setData1(static_cast<std::int16_t>(data1));
            port.setData2(static_cast<std::int16_t>(data2));
            port.setCommand(MidiOutput::CommandSend);
        }
        QVERIFY(peer.waitForReceived(2));
        QCOMPARE(peer.received(),
                 (std::vector<MidiPeerProcess::Message>{{144, 60, 100}, {144, 60, 0}}));
        QVERIFY(errors.isEmpty());
    }

    void virtual_input_receives_what_a_peer_sends() {
        auto devices = jackDevices();
        MidiInput port(devices);
        QSignalSpy waiting(&port, &MidiInput::MessagesWaiting);
        QSignalSpy errors(&port, &MidiInput::ErrorRaised);
        const std::int16_t count = port.DeviceCount();
        QVERIFY(count >= 1);
        port.setDeviceIndex(static_cast<std::int16_t>(count - 1));
        QCOMPARE(port.DeviceName(),
                 QStringLiteral("Velmoro virtual input (other programs connect here)"));
        port.setCommand(MidiInput::CommandOpen);
        port.setCommand(MidiInput::CommandStart);
        QVERIFY(port.PortHandle() >= 1);

        MidiPeerProcess peer(QStringLiteral("velmoro-peer"),
                             {QStringLiteral("--connect-to"), VirtualPort.arg("input")});
        QString why;
        QVERIFY2(peer.start(&why), qPrintable(why));
        QVERIFY(peer.send({{192, 41}, {144, 62, 90}}));
        // Messages arrive asynchronously, so this waits until both are queued before the fields
        // are read.
        QTRY_COMPARE(port.QueuedCount(), std::int16_t(2));
        QCOMPARE(port.Status(), std::int16_t(192));
        QCOMPARE(port.Data1(), std::int16_t(41));
        // The fields show the oldest queued message. Dropping it brings up the next, so the status
        // goes from 192 to 144.
        port.setCommand(MidiInput::CommandDrop);
        QCOMPARE(port.Status(), std::int16_t(144));
        QCOMPARE(port.Data1(), std::int16_t(62));
        QCOMPARE(port.Data2(), std::int16_t(90));
        QTRY_VERIFY(waiting.count() >= 1);  // the notice comes on the event loop
        QVERIFY(errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(VirtualPortsTest)
#include "tst_virtual_ports.moc"
