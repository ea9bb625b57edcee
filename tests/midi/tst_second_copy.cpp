// Two copies of the program on one server: each takes a name of its own by the one scheme every
// backend follows, and lists the other's ports after the real devices, marked, never as a real
// device of its own. Built for JACK (jackd with the "jack" fixture, PipeWire's JACK with the
// "pipewire" one) and, with VELMORO_SECOND_COPY_ON_PIPEWIRE, for a PipeWire graph natively.
#include "PortTesting.h"
#ifdef VELMORO_SECOND_COPY_ON_PIPEWIRE
#include "PipeWirePeer.h"
#include "backends/pipewire/PipeWireBackend.h"
#else
#include "ExactJackPeer.h"
#include "backends/jack/JackBackend.h"
#endif
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QTest>

#include <memory>

namespace {
const QString Base = QStringLiteral("VelmoroTwin");

#ifdef VELMORO_SECOND_COPY_ON_PIPEWIRE
using Backend = PipeWireBackend;
using Peer = PipeWirePeer;
const char* const NoServer = "no PipeWire server: this test needs a \"pipewire\" test fixture";
const QString PeerSource = QStringLiteral("twin-peer:send [real]");
const QString PeerSink = QStringLiteral("twin-peer:receive [real]");

std::shared_ptr<Backend> openBackend() {
    auto made = PipeWireBackend::createLookingForServer(Base);
    return made->lookForServer() ? made : nullptr;
}
QString nameOf(Backend& backend) {
    return backend.nodeName();
}
#else
using Backend = JackBackend;
using Peer = ExactJackPeer;
const char* const NoServer = "no JACK server: this test needs the \"jack\" test fixture";
const QString PeerSource = QStringLiteral("twin-peer:out [real]");
const QString PeerSink = QStringLiteral("twin-peer:in [real]");

std::shared_ptr<Backend> openBackend() {
    return JackBackend::create(Base);
}
QString nameOf(Backend& backend) {
    return backend.clientName();
}
#endif

// A copy of the program as far as its ports go: its own backend, a registry over it, and both
// its virtual ports open, so that the server lists them.
struct Copy {
    std::shared_ptr<Backend> backend = openBackend();
    std::shared_ptr<MidiDeviceRegistry> registry = [this] {
        auto devices = std::make_shared<MidiDeviceRegistry>();
        if (backend) {
            devices->addBackend(backend);
        }
        return devices;
    }();
    MidiInput input{registry};
    MidiOutput output{registry};

    bool openVirtualPorts() {
        input.setDeviceIndex(static_cast<std::int16_t>(input.DeviceCount() - 1));
        input.setCommand(MidiInput::CommandOpen);
        output.setDeviceIndex(static_cast<std::int16_t>(output.DeviceCount() - 1));
        output.setCommand(MidiOutput::CommandOpen);
        return input.PortHandle() >= 1 && output.PortHandle() >= 1;
    }
};

// The entries of interest, in the list's order, each as "name [kind]".
QStringList described(const std::vector<MidiDeviceRegistry::Entry>& entries) {
    QStringList result;
    for (const auto& entry : entries) {
        const MidiDevice& d = entry.device;
        if (!d.name.contains(QStringLiteral("twin"), Qt::CaseInsensitive)) {
            continue;  // other tests' clients on the same server
        }
        const char* kind = d.isVirtual ? "virtual" : d.isAnotherInstance ? "another copy" : "real";
        result << QStringLiteral("%1 [%2]").arg(d.name, QLatin1String(kind));
    }
    return result;
}
}  // namespace

class SecondCopyTest : public QObject {
    Q_OBJECT

private slots:
    void each_copy_is_its_own_and_lists_the_other_after_the_real_devices();
};

void SecondCopyTest::each_copy_is_its_own_and_lists_the_other_after_the_real_devices() {
    Peer peer(QStringLiteral("twin-peer"));
    QVERIFY2(peer.start(), "the peer did not start");
    Copy first;
    QVERIFY2(first.backend, NoServer);
    auto second = std::make_unique<Copy>();
    QVERIFY(second->backend);
    QCOMPARE(nameOf(*first.backend), Base);
    QCOMPARE(nameOf(*second->backend), Base + QStringLiteral(" (2)"));
    QVERIFY(first.openVirtualPorts());
    QVERIFY(second->openVirtualPorts());

    QTRY_COMPARE(described(second->registry->outputs()),
                 (QStringList{PeerSink, QStringLiteral("VelmoroTwin:virtual input [another copy]"),
                              QStringLiteral("VelmoroTwin (2) virtual output (other programs "
                                             "connect here) [virtual]")}));
    QTRY_COMPARE(
        described(first.registry->inputs()),
        (QStringList{PeerSource, QStringLiteral("VelmoroTwin (2):virtual output [another copy]"),
                     QStringLiteral("VelmoroTwin virtual input (other programs connect "
                                    "here) [virtual]")}));
    // The other copy's port is never taken for a real output.
    {
        const auto outputs = second->registry->outputs();
        second->output.DeviceCount();
        second->output.setDeviceIndex(
            deviceIndex(outputs, QStringLiteral("VelmoroTwin:virtual input")));
        QVERIFY(second->output.DeviceIndex() >= 0);
        QVERIFY(!second->output.DeviceIsReal());
    }

    // A third copy, once the second has gone, takes the second's name again.
    second.reset();
    // PipeWire lets a client go a little later.
    QTRY_VERIFY(!described(first.registry->inputs())
                     .join(u' ')
                     .contains(QStringLiteral("VelmoroTwin (2)")));
    Copy third;
    QVERIFY(third.backend);
    QCOMPARE(nameOf(*third.backend), Base + QStringLiteral(" (2)"));
}

QTEST_GUILESS_MAIN(SecondCopyTest)
#include "tst_second_copy.moc"
