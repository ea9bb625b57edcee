// The loopback devices that the unit tests and benchmarks run on tell the truth about themselves.
#include "LoopbackDevices.h"
#include "port/MidiOutput.h"

#include <QTest>

// Two output ports open the same loopback device, and the device must stay open until the second
// of them has closed. The test runs once per closing order, since a device that followed just its
// first or its latest opener would pass one row and fail the other. It then compares the device's
// open count, wire bytes and log with the expected sequence.
class LoopbackBackendTest : public QObject {
    Q_OBJECT

private slots:
    void an_output_stays_open_while_any_port_has_it_open_data() {
        QTest::addColumn<bool>("firstClosesFirst");
        QTest::newRow("first port closes first") << true;
        QTest::newRow("second port closes first") << false;
    }
    void an_output_stays_open_while_any_port_has_it_open() {
        QFETCH(bool, firstClosesFirst);
        LoopbackDevices devices;
        auto a = devices.backend->addOutput(QStringLiteral("A"));
        MidiOutput first(devices.registry);
        MidiOutput second(devices.registry);
        for (MidiOutput* port : {&first, &second}) {
            port->setDeviceIndex(0);
            port->setCommand(MidiOutput::CommandOpen);
            QVERIFY(port->PortHandle() != 0);
        }
        QCOMPARE(a->openCount(), 2);

        // Which port closes first comes from the row; the log below is the same for both rows
        // because its entries name the device, not the port.
        MidiOutput& closing = firstClosesFirst ? first : second;
        MidiOutput& staying = firstClosesFirst ? second : first;
        closing.setCommand(MidiOutput::CommandClose);
        QVERIFY(a->isOpen());
        devices.log().setSendsLogged(true);
        staying.setStatus(144);
        staying.setData1(60);
        staying.setData2(100);
        staying.setCommand(MidiOutput::CommandSend);
        QCOMPARE(a->wireMessages(), (std::vector<std::vector<int>>{{144, 60, 100}}));

        staying.setCommand(MidiOutput::CommandClose);
        QVERIFY(!a->isOpen());
        // The count is of openings made, so closing both ports leaves it at 2.
        QCOMPARE(a->openCount(), 2);
        // One entry for each port's connection; sends only once asked for.
        QCOMPARE(devices.log().entries(), (QStringList{"out open A", "out open A", "out close A",
                                                       "out send A", "out close A"}));
    }
};

QTEST_GUILESS_MAIN(LoopbackBackendTest)
#include "tst_loopback_backend.moc"
