// Two copies of the program on one JACK server (jackd, then PipeWire's JACK): each takes a name
// of its own by one scheme, and lists the other's ports after the real devices, marked, never as
// a real device of its own. Needs the "jack" fixture (the "pipewire" one for pw-jack).
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QTest>

#include <memory>

namespace {
const QString Base = QStringLiteral("VelmoroTwin");

// A copy of the program as far as its ports go: its own backend, a registry over it, and both
// its virtual ports open, so that the server lists them.
struct Copy {
    std::shared_ptr<JackBackend> backend = JackBackend::create(Base);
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

class JackSecondCopyTest : public QObject {
    Q_OBJECT

private slots:
    void each_copy_is_its_own_and_lists_the_other_after_the_real_devices();
};

void JackSecondCopyTest::each_copy_is_its_own_and_lists_the_other_after_the_real_devices() {
    ExactJackPeer peer(QStringLiteral("twin-peer"));
    QVERIFY2(peer.start(), qPrintable(peer.lastError()));
    Copy first;
    QVERIFY2(first.backend, "no JACK server: this test needs the \"jack\" test fixture");
    auto second = std::make_unique<Copy>();
    QVERIFY(second->backend);
    QCOMPARE(first.backend->clientName(), Base);
    QCOMPARE(second->backend->clientName(), Base + QStringLiteral(" (2)"));
    QVERIFY(first.openVirtualPorts());
    QVERIFY(second->openVirtualPorts());

    QTRY_COMPARE(described(second->registry->outputs()),
                 (QStringList{QStringLiteral("twin-peer:in [real]"),
                              QStringLiteral("VelmoroTwin:virtual input [another copy]"),
                              QStringLiteral("VelmoroTwin (2) virtual output (other programs "
                                             "connect here) [virtual]")}));
    QTRY_COMPARE(described(first.registry->inputs()),
                 (QStringList{QStringLiteral("twin-peer:out [real]"),
                              QStringLiteral("VelmoroTwin (2):virtual output [another copy]"),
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
    // PipeWire's JACK lets a client go a little later.
    QTRY_VERIFY(!described(first.registry->inputs())
                     .join(u' ')
                     .contains(QStringLiteral("VelmoroTwin (2)")));
    Copy third;
    QVERIFY(third.backend);
    QCOMPARE(third.backend->clientName(), Base + QStringLiteral(" (2)"));
}

QTEST_GUILESS_MAIN(JackSecondCopyTest)
#include "tst_jack_second_copy.moc"
