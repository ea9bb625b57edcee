// The RtMidi backend, which other systems' MIDI APIs (CoreMIDI, WinMM) go through, tried here
// through RtMidi's JACK API so that it does not rot unseen: a device is opened by the name it was
// listed by even when the list has shifted since, a port gone before the open is said, and an
// open the system refuses is said. Needs the "jack" fixture; the peers are exact libjack peers.
#include "ExactJackPeer.h"
#include "backends/rtmidi/RtMidiBackend.h"

#include <QTest>

#include <memory>

namespace {

enum class Between { OtherPortGoes, DevicePortGoes, NameTooLong };

struct Sink : MidiInputSink {
    std::uint64_t received(std::span<const std::uint8_t>) noexcept override { return 0; }
    void lost(std::uint64_t) noexcept override {}
    void failed(const QString&) noexcept override {}
};

std::optional<MidiDevice> listed(const std::vector<MidiDevice>& devices, const QString& port) {
    const QByteArray bytes = port.toUtf8();
    for (const MidiDevice& device : devices) {
        if (device.portName == bytes) {
            return device;
        }
    }
    return std::nullopt;
}

}  // namespace

Q_DECLARE_METATYPE(Between)

class RtMidiBackendTest : public QObject {
    Q_OBJECT

private slots:
    void opens_what_was_listed_or_says_why_not_data();
    void opens_what_was_listed_or_says_why_not();
};

void RtMidiBackendTest::opens_what_was_listed_or_says_why_not_data() {
    QTest::addColumn<Between>("between");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("error");
    QTest::newRow("the list shifted: the device listed is opened")
        << Between::OtherPortGoes << true << QString();
    QTest::newRow("the port went before the open")
        << Between::DevicePortGoes << false << QStringLiteral("no longer there");
    QTest::newRow("the system refuses the port") << Between::NameTooLong << false << QString();
}

void RtMidiBackendTest::opens_what_was_listed_or_says_why_not() {
    QFETCH(Between, between);
    QFETCH(bool, opens);
    QFETCH(QString, error);
    // Listed before the device, so that its going moves the device's index.
    auto before = std::make_unique<ExactJackPeer>(QStringLiteral("rtmidi-before"));
    auto device = std::make_unique<ExactJackPeer>(QStringLiteral("rtmidi-device"));
    QVERIFY2(before->start() && device->start(),
             qPrintable(before->lastError() + device->lastError()));
    RtMidiBackend backend(RtMidi::UNIX_JACK, QStringLiteral("VelmoroRtMidiTest"), QString());
    std::optional<MidiDevice> output = listed(backend.outputDevices(), device->inputPort());
    std::optional<MidiDevice> input = listed(backend.inputDevices(), device->outputPort());
    QVERIFY(output && input);
    QString gone;  // a port of the peer that quits
    switch (between) {
        case Between::OtherPortGoes:
            gone = before->inputPort();
            before->quit();
            break;
        case Between::DevicePortGoes:
            gone = device->inputPort();
            device->quit();
            break;
        case Between::NameTooLong:
            // JACK takes no port name this long.
            output = MidiDevice{QStringLiteral("long"), QByteArray(400, 'x'), true};
            input = output;
            break;
    }
    // The server has told every client once the port that went is listed no more.
    QVERIFY(gone.isEmpty() ||
            QTest::qWaitFor([&] { return !listed(backend.outputDevices(), gone); }, 5000));

    QString outputError;
    QString inputError;
    Sink sink;
    const auto out = backend.openOutput(*output, &outputError);
    const auto in = backend.openInput(*input, &sink, &inputError);
    QCOMPARE(out != nullptr, opens);
    QCOMPARE(in != nullptr, opens);
    if (!opens) {
        QVERIFY2(!outputError.isEmpty() && outputError.contains(error), qPrintable(outputError));
        QVERIFY2(!inputError.isEmpty() && inputError.contains(error), qPrintable(inputError));
        return;
    }
    // What is sent reaches the device listed, and only it.
    device->clearReceived();
    const std::uint8_t note[] = {0x90, 60, 100};
    QVERIFY2(out->send(note, 0, &outputError), qPrintable(outputError));
    QVERIFY2(device->waitForReceived(1), qPrintable(device->lastError()));
    QCOMPARE(device->received()[0].bytes, QByteArray::fromHex("903c64"));
}

QTEST_GUILESS_MAIN(RtMidiBackendTest)
#include "tst_rtmidi_backend.moc"
