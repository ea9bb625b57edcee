// Links that another program made to the program's ports outlive MIDI Setup's "Ok": with nothing
// changed, and after "Ok" on another device and "Ok" back. Each row links a peer of the test's
// own to one of the four ports (in, out, virtual input, virtual output) with the system's own
// tool (jack_connect, aconnect), presses "Ok" as the row says and looks at the links again.
// Built twice: for JACK (run on jackd and on PipeWire's JACK) and for the ALSA sequencer (run in
// the guest).
#include "ModalDriver.h"
#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "setup/MIDISetupForm.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#if VELMORO_LINKS_ON_ALSA
#include "AlsaPeer.h"
#include "backends/alsa/AlsaBackend.h"
#else
#include "ExactJackPeer.h"
#include "backends/jack/JackBackend.h"

#include <jack/jack.h>
#endif

#include <memory>

namespace {
const QString Client = QStringLiteral("VelmoroLinks");

enum class Port { In, Out, VirtualInput, VirtualOutput };
enum class Oks { Unchanged, AwayAndBack };

QString portName(Port port) {
    switch (port) {
        case Port::In:
            return QStringLiteral("in");
        case Port::Out:
            return QStringLiteral("out");
        case Port::VirtualInput:
            return QStringLiteral("virtual input");
        case Port::VirtualOutput:
            return QStringLiteral("virtual output");
    }
    return {};
}
bool isInput(Port port) {
    return port == Port::In || port == Port::VirtualInput;
}
bool isVirtual(Port port) {
    return port == Port::VirtualInput || port == Port::VirtualOutput;
}

QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(5000);
    if (exitCode) {
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// The entry of the list whose text ends with text (the virtual ports: their own words).
int entryEndingWith(QComboBox* list, const QString& text) {
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemText(i).endsWith(text)) {
            return i;
        }
    }
    return -1;
}

#if VELMORO_LINKS_ON_ALSA
// The sequencer: devices and the other program are clients of the test's own; links by
// aconnect, by the port numbers the README gives.
struct System {
    AlsaPeer deviceA{QStringLiteral("links-device-a")};
    AlsaPeer deviceB{QStringLiteral("links-device-b")};
    AlsaPeer other{QStringLiteral("links-patchbay")};

    static QString name() { return QStringLiteral("ALSA"); }
    bool ok() const { return deviceA.ok() && deviceB.ok() && other.ok(); }
    std::shared_ptr<MidiDeviceRegistry> devices() const {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(AlsaBackend::create(Client));
        return registry;
    }
    // As the README numbers them: in 0, out 1, virtual input 2, virtual output 3.
    static QString number(Port port) { return QString::number(static_cast<int>(port)); }
    static QString ourPort(Port port) { return Client + QLatin1Char(':') + number(port); }
    // The other program's port: its out (0) sends into ours, its in (1) takes from ours.
    QString otherPort(Port port) const {
        return other.name() + (isInput(port) ? QStringLiteral(":0") : QStringLiteral(":1"));
    }
    QString deviceEntry(const AlsaPeer& device, bool input) const {
        return input ? device.sourceEntry() : device.destinationEntry();
    }
    QString link(Port port) const {
        int code = 0;
        const QString said =
            isInput(port)
                ? ::run(QStringLiteral("aconnect"), {otherPort(port), ourPort(port)}, &code)
                : ::run(QStringLiteral("aconnect"), {ourPort(port), otherPort(port)}, &code);
        return code == 0 ? QString() : said;
    }
    // Whether aconnect -l shows, on our port, the other program's port linked to it.
    bool linked(Port port) const {
        const QString listing = ::run(QStringLiteral("aconnect"), {QStringLiteral("-l")});
        const QString otherAddress =
            QStringLiteral("%1:%2").arg(other.client()).arg(isInput(port) ? 0 : 1);
        const QRegularExpression clientLine(QStringLiteral("^client \\d+: '(.*)'"));
        const QRegularExpression portLine(QStringLiteral("^\\s+(\\d+) '"));
        bool ours = false;
        bool onPort = false;
        for (const QString& line : listing.split(u'\n')) {
            if (const auto client = clientLine.match(line); client.hasMatch()) {
                ours = client.captured(1) == Client;
                onPort = false;
            } else if (const auto numbered = portLine.match(line); numbered.hasMatch()) {
                onPort = ours && numbered.captured(1) == number(port);
            } else if (onPort && line.contains(isInput(port) ? QStringLiteral("Connected From:")
                                                             : QStringLiteral("Connecting To:"))) {
                for (const QString& address : line.mid(line.indexOf(u':') + 1).split(u',')) {
                    if (address.trimmed().section(u'[', 0, 0) == otherAddress) {
                        return true;
                    }
                }
            }
        }
        return false;
    }
};
#else
// A JACK server: devices and the other program are exact peers; links by jack_connect.
struct System {
    ExactJackPeer deviceA{QStringLiteral("links-device-a")};
    ExactJackPeer deviceB{QStringLiteral("links-device-b")};
    ExactJackPeer other{QStringLiteral("links-patchbay")};
    bool started = deviceA.start() && deviceB.start() && other.start();

    static QString name() {
        return QByteArray(jack_get_version_string()).contains("PipeWire")
                   ? QStringLiteral("PipeWire's JACK")
                   : QStringLiteral("JACK");
    }
    bool ok() const { return started; }
    std::shared_ptr<MidiDeviceRegistry> devices() const {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(JackBackend::create(Client));
        return registry;
    }
    static QString ourPort(Port port) { return Client + QLatin1Char(':') + portName(port); }
    QString otherPort(Port port) const {
        return isInput(port) ? other.outputPort() : other.inputPort();
    }
    static QString deviceEntry(const ExactJackPeer& device, bool input) {
        return input ? device.outputPort() : device.inputPort();
    }
    QString link(Port port) const {
        int code = 0;
        const QString said =
            isInput(port)
                ? ::run(QStringLiteral("jack_connect"), {otherPort(port), ourPort(port)}, &code)
                : ::run(QStringLiteral("jack_connect"), {ourPort(port), otherPort(port)}, &code);
        return code == 0 ? QString() : said;
    }
    bool linked(Port port) const {
        const QString listing = ::run(QStringLiteral("jack_lsp"), {QStringLiteral("-c")});
        bool inOurs = false;
        for (const QString& line : listing.split(u'\n')) {
            if (!line.startsWith(u' ')) {
                inOurs = line.trimmed() == ourPort(port);
            } else if (inOurs && line.trimmed() == otherPort(port)) {
                return true;
            }
        }
        return false;
    }
};
#endif

/// Presses "Ok" in MIDI Setup with the input and output lists on the entries given.
void ok(frmMain& window, int inEntry, int outEntry) {
    whenModal(QStringLiteral("CmdOk"), [&](QWidget* dialog) {
        auto* setup = static_cast<MIDISetupForm*>(dialog);
        setup->ComboMidiIn->setCurrentIndex(inEntry);
        setup->ComboMidiOut->setCurrentIndex(outEntry);
    });
    window.MIDISetup->trigger();
}
}  // namespace

class LinksSurviveOkTest : public QObject {
    Q_OBJECT

private slots:
    void a_link_another_program_made_outlives_ok_data();
    void a_link_another_program_made_outlives_ok();
#if !VELMORO_LINKS_ON_ALSA
    void a_hundred_oks_under_a_thru_stream_lose_nothing_unsaid();
#endif
};

void LinksSurviveOkTest::a_link_another_program_made_outlives_ok_data() {
    QTest::addColumn<Port>("port");
    QTest::addColumn<Oks>("oks");
    for (Port port : {Port::In, Port::Out, Port::VirtualInput, Port::VirtualOutput}) {
        for (Oks oks : {Oks::Unchanged, Oks::AwayAndBack}) {
            QTest::addRow("%s, %s", qPrintable(portName(port)),
                          oks == Oks::Unchanged ? "Ok unchanged" : "Ok to another device and back")
                << port << oks;
        }
    }
}

void LinksSurviveOkTest::a_link_another_program_made_outlives_ok() {
    QFETCH(Port, port);
    QFETCH(Oks, oks);
    System system;
    QVERIFY2(system.ok(), "the test's own clients did not start (the fixture's server?)");
    frmMain window(system.devices());
    window.setEndProgram([] {});
    window.setShowMessage([](const QString& text) { qWarning("box: %s", qPrintable(text)); });
    // The row's port opened at start-up: a real device, or the virtual port, each way.
    int inHere = -1, outHere = -1, inAway = -1, outAway = -1;
    whenModal(QStringLiteral("CmdOk"), [&](QWidget* dialog) {
        auto* setup = static_cast<MIDISetupForm*>(dialog);
        const int inA = setup->ComboMidiIn->findText(system.deviceEntry(system.deviceA, true),
                                                     Qt::MatchEndsWith);
        const int outA = setup->ComboMidiOut->findText(system.deviceEntry(system.deviceA, false),
                                                       Qt::MatchEndsWith);
        const int inB = setup->ComboMidiIn->findText(system.deviceEntry(system.deviceB, true),
                                                     Qt::MatchEndsWith);
        const int outB = setup->ComboMidiOut->findText(system.deviceEntry(system.deviceB, false),
                                                       Qt::MatchEndsWith);
        const int inVirtual = entryEndingWith(setup->ComboMidiIn, QStringLiteral("connect here)"));
        const int outVirtual =
            entryEndingWith(setup->ComboMidiOut, QStringLiteral("connect here)"));
        inHere = isVirtual(port) ? inVirtual : inA;
        outHere = isVirtual(port) ? outVirtual : outA;
        inAway = isVirtual(port) ? inA : inB;
        outAway = isVirtual(port) ? outA : outB;
        setup->ComboMidiIn->setCurrentIndex(inHere);
        setup->ComboMidiOut->setCurrentIndex(outHere);
    });
    window.Form_Load();
    QVERIFY(inHere >= 0 && outHere >= 0 && inAway >= 0 && outAway >= 0);

    const QString failure = system.link(port);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_VERIFY(system.linked(port));
    if (oks == Oks::AwayAndBack) {
        ok(window, inAway, outAway);
    }
    ok(window, inHere, outHere);
    const bool there = QTest::qWaitFor([&] { return system.linked(port); }, 2000);
    qInfo("%s | %s | %s | %s", qPrintable(System::name()), qPrintable(portName(port)),
          oks == Oks::Unchanged ? "Ok unchanged" : "Ok to another device and back",
          there ? "link there" : "LINK LOST");
    QVERIFY2(there, "the link is gone");
    window.shutdown();
}

#if !VELMORO_LINKS_ON_ALSA
// A stream of about 5,000 messages a second through thru, from one device to another, while
// "Ok" is pressed 100 times with nothing changed: every message reaches the output, or the
// boxes say how many did not.
void LinksSurviveOkTest::a_hundred_oks_under_a_thru_stream_lose_nothing_unsaid() {
    System system;
    QVERIFY(system.ok());
    ExactJackPeer& sender = system.deviceA;
    ExactJackPeer& recorder = system.deviceB;
    QVERIFY(recorder.recordCount());
    frmMain window(system.devices());
    window.setEndProgram([] {});
    QStringList boxes;
    window.setShowMessage([&](const QString& text) { boxes << text; });
    int in = -1, out = -1;
    whenModal(QStringLiteral("CmdOk"), [&](QWidget* dialog) {
        auto* setup = static_cast<MIDISetupForm*>(dialog);
        in = setup->ComboMidiIn->findText(sender.outputPort(), Qt::MatchEndsWith);
        out = setup->ComboMidiOut->findText(recorder.inputPort(), Qt::MatchEndsWith);
        setup->ComboMidiIn->setCurrentIndex(in);
        setup->ComboMidiOut->setCurrentIndex(out);
    });
    window.Form_Load();
    QVERIFY(in >= 0 && out >= 0);
    QTest::qWait(100);  // start-up's program change and pan have gone out
    const std::optional<ExactJackPeer::Stats> before = recorder.stats();
    QVERIFY(before);

    // Channel 2, not the selected one: everything passes. 27 a cycle of 256 frames at 48 kHz.
    const int perCycle =
        static_cast<int>((5000.0 * sender.bufferSize()) / std::max(1u, sender.sampleRate())) + 1;
    const int cycles =
        static_cast<int>(6 * sender.sampleRate() / std::max(1u, sender.bufferSize()));
    QVERIFY(sender.startFlood(perCycle, cycles, 1));
    QTest::qWait(200);
    QElapsedTimer oks;
    oks.start();
    for (int k = 0; k < 100; ++k) {
        ok(window, in, out);
    }
    qInfo("100 Oks took %lld ms", static_cast<long long>(oks.elapsed()));
    // The window thread runs all along, as in the program: what the device thread holds back
    // for it (after the releases it sends at each "Ok") it passes on itself.
    const int floodMs =
        static_cast<int>(1000.0 * cycles * sender.bufferSize() / std::max(1u, sender.sampleRate()));
    QTest::qWait(std::max(0, floodMs - static_cast<int>(oks.elapsed()) + 500));
    const std::optional<ExactJackPeer::FloodResult> flood = sender.waitForFlood();
    QVERIFY2(flood, qPrintable(sender.lastError()));
    std::optional<ExactJackPeer::Stats> after;
    [[maybe_unused]] const bool all = QTest::qWaitFor(
        [&] {
            after = recorder.stats();
            return !after || after->received >= before->received + flood->sent;
        },
        10000);
    QVERIFY(after);
    // The last boxes: a loss is said once none has come for a moment.
    quint64 said = 0;
    const QRegularExpression lostCount(QStringLiteral("^(\\d+) MIDI messages? from"));
    const auto countSaid = [&] {
        said = 0;
        for (const QString& box : boxes) {
            if (const auto match = lostCount.match(box); match.hasMatch()) {
                said += match.captured(1).toULongLong();
            } else if (box.startsWith(QStringLiteral("1 MIDI message from"))) {
                said += 1;
            }
        }
    };
    const quint64 received = (after->received - after->other - after->repeats) -
                             (before->received - before->other - before->repeats);
    const quint64 sent = flood->sent - flood->refused;
    [[maybe_unused]] const bool told = QTest::qWaitFor(
        [&] {
            countSaid();
            return received + said >= sent;
        },
        3000);
    qInfo(
        "%s: 100 Oks at %d messages a second: sent %llu, received %llu, said lost %llu, "
        "boxes %lld",
        qPrintable(System::name()),
        static_cast<int>(perCycle * sender.sampleRate() / sender.bufferSize()), sent, received,
        said, static_cast<long long>(boxes.size()));
    qInfo("recorder: %s", qPrintable(after->toString()));
    QVERIFY2(received + said >= sent,
             qPrintable(QStringLiteral("%1 messages lost unsaid; boxes: %2")
                            .arg(sent - received - said)
                            .arg(boxes.join(QStringLiteral(" | ")))));
    // Nothing twice, nothing out of order: not a release of a note whose key is still down,
    // nor a message both the device thread and the window sent.
    QCOMPARE(after->repeats, before->repeats);
    QCOMPARE(after->disorder, before->disorder);
    window.shutdown();
}
#endif

QTEST_MAIN(LinksSurviveOkTest)
#include "tst_links_survive_ok.moc"
