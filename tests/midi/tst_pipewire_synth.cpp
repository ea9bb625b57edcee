// The built-in synthesizer playing in Velmoro's PipeWire node, on PipeWire of either version: its
// two audio ports are the node's own, and a note that arrives at the node's input sounds in the
// quantum it arrived in, from the synthesizer's block of 64 frames that holds its offset; what
// the window sends plays too.
#include "PipeWirePeer.h"
#include "PortTesting.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "backends/pipewire/PipeWireBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "synth/FluidSynthBackend.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString NodeName = QStringLiteral("Velmoro");

bool link(const QString& from, const QString& to) {
    QProcess process;
    process.start(QStringLiteral("pw-link"), {from, to});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

}  // namespace

class PipeWireSynthTest : public QObject {
    Q_OBJECT

private slots:
    void a_note_sounds_in_the_quantum_it_arrives();
};

void PipeWireSynthTest::a_note_sounds_in_the_quantum_it_arrives() {
    PipeWirePeer sender(QStringLiteral("velmoro-onset-sender"), {}, QStringLiteral("timing"));
    PipeWirePeer recorder(QStringLiteral("velmoro-onset-recorder"), {}, QStringLiteral("record"));
    QVERIFY(sender.start());
    QVERIFY(recorder.start());
    auto pipewire = PipeWireBackend::createLookingForServer(NodeName);
    auto host = std::make_shared<RecordingSynthesizerHost>(pipewire);
    FluidSynthBackend::Options options = testSynthesizerOptions();
    options.host = host;
    auto synthesizer = std::make_shared<FluidSynthBackend>(options);
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(pipewire);
    devices->setDefaultOutput(synthesizer);
    MidiOutput output(devices);
    MidiInput input(devices);
    QSignalSpy outputErrors(&output, &MidiOutput::ErrorRaised);
    QSignalSpy inputErrors(&input, &MidiInput::ErrorRaised);
    int queued = 0;
    connect(&input, &MidiInput::MessagesWaiting, this, [&] {
        while (input.QueuedCount() > 0) {
            ++queued;
            input.setCommand(MidiInput::CommandDrop);
        }
    });

    output.setDeviceIndex(MidiOutput::DefaultDevice);
    output.setCommand(MidiOutput::CommandOpen);
    QVERIFY2(outputErrors.isEmpty(),
             outputErrors.isEmpty() ? "" : qPrintable(outputErrors.at(0).at(1).toString()));
    QVERIFY2(host->lastTaken(), "the synthesizer does not play in the node");
    QVERIFY(link(NodeName + QStringLiteral(":synth left"),
                 recorder.name() + QStringLiteral(":record")));
    input.DeviceCount();
    input.setDeviceIndex(deviceIndex(devices->inputs(), sender.sendPort(), &MidiDevice::portName));
    QVERIFY(input.DeviceIndex() >= 0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    input.publishThruRules({true, 15, true});  // the notes' channel 1 is not the selected one
    QVERIFY(synthesizerOf(*synthesizer)->waitUntilReady(20000));

    // PipeWire's quantum where the fixture leaves it; each note goes at a random offset of one.
    constexpr int Quantum = 1024;
    QRandomGenerator random(25);
    QStringList heard;
    for (int trial = 0; trial < 16; ++trial) {
        QVERIFY(recorder.arm());  // once the last one's release has died away
        const int offset = static_cast<int>(random.bounded(Quantum / 2));
        QVERIFY(sender.sendAt(offset, {"903c64"}));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.onset() && sender.sent(), 5000);
        const qint64 quantumStart = *sender.sent() - offset;
        const qint64 fromQuantum = *recorder.onset() - quantumStart;
        heard << QStringLiteral("%1->%2").arg(offset).arg(fromQuantum);
        QVERIFY2(fromQuantum >= offset - offset % 64 && fromQuantum < Quantum,
                 qPrintable(QStringLiteral("a note at offset %1 sounded %2 frames into its "
                                           "quantum")
                                .arg(offset)
                                .arg(fromQuantum)));
        // Released, and a system reset, which silences the reverb's tail too.
        QVERIFY(sender.send({"803c00", "ff"}));
    }
    qInfo("offset->onset frames: %s", qPrintable(heard.join(QLatin1Char(' '))));
    QCOMPARE(queued, 0);  // passed on in the node, none of it through the window

    // What the window sends plays too.
    QVERIFY(recorder.arm());
    output.setStatus(0x90);
    output.setData1(67);
    output.setData2(100);
    output.setCommand(MidiOutput::CommandSend);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.onset(), 5000);
    QVERIFY(outputErrors.isEmpty());
    for (const QList<QVariant>& error : inputErrors) {
        QVERIFY2(error.at(0).toInt() == static_cast<int>(MidiPortError::Notice),
                 qPrintable(error.at(1).toString()));
    }
}

QTEST_GUILESS_MAIN(PipeWireSynthTest)
#include "tst_pipewire_synth.moc"
