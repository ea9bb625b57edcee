// The device lists built from the port names the system gives: the ALSA sequencer's Midi Through
// comes after the real devices, then another running copy's ports, then the virtual ports; the
// program's own ports (its ALSA client, its JACK client, and either of them behind a JACK
// bridge) are never listed.
#include "FakeSystemPorts.h"
#include "PortTesting.h"
#include "devices/InstanceNames.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemPortNames.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QTest>

namespace {
// One such entry is expected for each backend in the registry, so a row with two APIs ends with
// this name twice. The name begins with the client's own name, which here is the plain one without
// a number.
const QString VirtualOutput =
    QStringLiteral("Velmoro virtual output (other programs connect here)");
// The trailing 14:0 is the ALSA client and port number, which stays part of the listed name.
const QString Through0 = QStringLiteral("Midi Through:Midi Through Port-0 14:0");
}  // namespace

class SystemPortNamesTest : public QObject {
    Q_OBJECT

private slots:
    // Order is part of what is checked: within a group the ports keep the order in which the
    // system gave them, and only the groups are moved.
    void outputs_list_real_devices_then_midi_through_then_virtual_ports_data() {
        QTest::addColumn<QStringList>("alsa");  // as RtMidi lists them, Midi Through first
        // A second API, after ALSA. Each API ends its list with a virtual port.
        QTest::addColumn<QStringList>("jack");
        QTest::addColumn<QStringList>("expected");
        const QString fluid = QStringLiteral("FLUID Synth (2345):Synth input port (2345:0) 128:0");
        const QString keystation = QStringLiteral("USB Keystation:USB Keystation MIDI 1 20:0");
        // Four ports go in and two are left, because both clients named exactly Velmoro are
        // dropped. The synthesizer then moves ahead of Midi Through, although the system listed it
        // second.
        QTest::newRow("ALSA desktop with a synthesizer and our own clients")
            << QStringList{Through0, fluid, QStringLiteral("Velmoro:virtual output 129:0"),
                           QStringLiteral("Velmoro:out 130:0")}
            << QStringList{} << QStringList{fluid, Through0, VirtualOutput};
        // Both Midi Through ports move behind the keyboard as a group, and port 0 stays before
        // port 1.
        QTest::newRow("two Midi Through ports and a keyboard")
            << QStringList{Through0, QStringLiteral("Midi Through:Midi Through Port-1 14:1"),
                           keystation}
            << QStringList{}
            << QStringList{keystation, Through0,
                           QStringLiteral("Midi Through:Midi Through Port-1 14:1"), VirtualOutput};
        QTest::newRow("only Midi Through")
            << QStringList{Through0} << QStringList{} << QStringList{Through0, VirtualOutput};
        // The grouping runs over the merged list, not over each backend's part. Midi Through
        // arrives with the first backend and still ends up behind the second one's qsynth port,
        // and both virtual ports come after it.
        QTest::newRow("ALSA's Midi Through after JACK's real ports")
            << QStringList{Through0} << QStringList{QStringLiteral("qsynth:midi_00")}
            << QStringList{QStringLiteral("qsynth:midi_00"), Through0, VirtualOutput,
                           VirtualOutput};
        // Behind the bridge the first part of the name is always Midi-Bridge, so the client to
        // judge is the second part. By that part the first port counts as Midi Through and the
        // second as the program's own. The last port is the program's own JACK client seen
        // directly, and is dropped too.
        QTest::newRow("PipeWire's bridge of the ALSA sequencer")
            << QStringList{}
            << QStringList{QStringLiteral("Midi-Bridge:Midi Through:(playback_0) Midi Through "
                                          "Port-0"),
                           QStringLiteral("Midi-Bridge:Velmoro:(playback_0) virtual input"),
                           QStringLiteral("Midi-Bridge:Keystation:(playback_0) Keystation MIDI 1"),
                           QStringLiteral("Velmoro:virtual input")}
            << QStringList{QStringLiteral("Midi-Bridge:Keystation:(playback_0) Keystation MIDI 1"),
                           QStringLiteral("Midi-Bridge:Midi Through:(playback_0) Midi Through "
                                          "Port-0"),
                           VirtualOutput};
        // Here the ALSA client stands between the bridge's name and its number in square brackets.
        // The bridged Velmoro port is dropped, but Velmoro-01 is kept: it counts as the second
        // copy, so it is another program's client and goes between Midi Through and the virtual
        // port.
        QTest::newRow("a2jmidid's bridge and an older copy's JACK name")
            << QStringList{}
            << QStringList{QStringLiteral("a2j:Midi Through [14] (playback): Midi Through Port-0"),
                           QStringLiteral("a2j:Velmoro [129] (playback): virtual input"),
                           QStringLiteral("Velmoro-01:in"),
                           QStringLiteral("a2j:FLUID Synth (2345) [128] (playback): Synth input")}
            << QStringList{QStringLiteral("a2j:FLUID Synth (2345) [128] (playback): Synth input"),
                           QStringLiteral("a2j:Midi Through [14] (playback): Midi Through Port-0"),
                           QStringLiteral("Velmoro-01:in"), VirtualOutput};
        // Velmoro (1) is no name the scheme gives, so it stays among the real devices, ahead of
        // qsynth as it came. Both ports of Velmoro (2) go behind Midi Through in their given
        // order.
        QTest::newRow("another running copy comes after Midi Through")
            << QStringList{}
            << QStringList{QStringLiteral("Velmoro (2):virtual input"),
                           QStringLiteral("Velmoro (2):in"), Through0,
                           QStringLiteral("Velmoro (1):in"), QStringLiteral("qsynth:midi_00")}
            << QStringList{QStringLiteral("Velmoro (1):in"),
                           QStringLiteral("qsynth:midi_00"),
                           Through0,
                           QStringLiteral("Velmoro (2):virtual input"),
                           QStringLiteral("Velmoro (2):in"),
                           VirtualOutput};
        // The whole client name has to match. A comparison by prefix would drop both of these
        // ports or move them to the group of other copies.
        QTest::newRow("other programs whose names only start like ours")
            << QStringList{QStringLiteral("Velmoroid:in 131:0"),
                           QStringLiteral("Velmoro-x:in 132:0")}
            << QStringList{}
            << QStringList{QStringLiteral("Velmoroid:in 131:0"),
                           QStringLiteral("Velmoro-x:in 132:0"), VirtualOutput};
    }
    void outputs_list_real_devices_then_midi_through_then_virtual_ports() {
        QFETCH(QStringList, alsa);
        QFETCH(QStringList, jack);
        QFETCH(QStringList, expected);
        MidiDeviceRegistry registry;
        for (const QStringList& ports : {alsa, jack}) {
            // A backend with no ports would still add its virtual port, and the rows with one
            // empty list would then need a second virtual entry in what they expect.
            if (!ports.isEmpty()) {  // an API that does not start here has no backend
                // The first list holds the ports to send to, the second those to receive from. The
                // second stays empty because only outputs are read here.
                registry.addBackend(std::make_shared<FakeSystemPorts>(ports, QStringList{}));
            }
        }
        QCOMPARE(deviceNames(registry.outputs()), expected);
    }

    // Each copy's name by the one scheme, and which names are copies of which.
    void copies_are_named_by_one_scheme_data() {
        QTest::addColumn<QString>("client");
        QTest::addColumn<int>("number");  // which copy of "Velmoro"; 0 for none
        QTest::newRow("the first") << QStringLiteral("Velmoro") << 1;
        QTest::newRow("the second") << QStringLiteral("Velmoro (2)") << 2;
        QTest::newRow("the last") << QStringLiteral("Velmoro (16)") << 16;
        // JACK's suffix starts at 01 for the second client of a name, so the copy's number is the
        // suffix plus one: 01 gives 2.
        QTest::newRow("JACK's unique name") << QStringLiteral("Velmoro-01") << 2;
        // Copy 1 is written as the bare name. Taking this spelling as well would give one copy two
        // names, so it counts as another program, as do the spellings with a leading zero, empty
        // brackets or no space.
        QTest::newRow("no copy 1 in brackets") << QStringLiteral("Velmoro (1)") << 0;
        QTest::newRow("a leading zero") << QStringLiteral("Velmoro (02)") << 0;
        QTest::newRow("empty brackets") << QStringLiteral("Velmoro ()") << 0;
        QTest::newRow("no space") << QStringLiteral("Velmoro(2)") << 0;
        QTest::newRow("a name that starts like ours") << QStringLiteral("Velmoroid") << 0;
        QTest::newRow("JACK-like but not a number") << QStringLiteral("Velmoro-x") << 0;
        QTest::newRow("another program") << QStringLiteral("qsynth") << 0;
    }
    void copies_are_named_by_one_scheme() {
        QFETCH(QString, client);
        QFETCH(int, number);
        QCOMPARE(InstanceNames::numberOf(client, QStringLiteral("Velmoro")), number);
        // nth() writes only the bracket form, so the way back is checked only for names in that
        // form. Velmoro-01 is read as 2, but nth() makes Velmoro (2) of 2, hence the test for a
        // hyphen.
        if (number >= 1 && !client.contains(u'-')) {
            QCOMPARE(InstanceNames::nth(QStringLiteral("Velmoro"), number), client);
        }
    }

    void the_first_free_name_is_taken() {
        QStringList taken{QStringLiteral("Velmoro"), QStringLiteral("Velmoro (3)")};
        // The list is captured by reference, so the name added further down is seen by the second
        // search without a new lambda.
        const auto isTaken = [&](const QString& name) { return taken.contains(name); };
        // The search fills gaps instead of counting on from the highest number: with copies 1 and
        // 3 taken, the answer is 2. Once 2 is taken as well, it passes over 3 and gives 4.
        QCOMPARE(InstanceNames::firstFree(QStringLiteral("Velmoro"), isTaken),
                 QStringLiteral("Velmoro (2)"));
        taken << QStringLiteral("Velmoro (2)");
        QCOMPARE(InstanceNames::firstFree(QStringLiteral("Velmoro"), isTaken),
                 QStringLiteral("Velmoro (4)"));
        // When no name is free the search has to end by itself, and an empty string is the answer
        // that callers must be ready for.
        QCOMPARE(InstanceNames::firstFree(QStringLiteral("Velmoro"),
                                          [](const QString&) { return true; }),
                 QString());
    }

    // A copy's own ports are its own client's; the first copy's are another's to it.
    void the_second_copy_leaves_out_its_own_ports_and_marks_the_first_ones() {
        // After the raw port names come the program's base name, this copy's client name and a
        // prefix for the shown names. The base name tells which clients are copies at all, and the
        // client name tells which of them is this one.
        const auto devices = SystemPortNames::listed(
            {QByteArray("Velmoro:out"), QByteArray("Velmoro (2):out"), QByteArray("qsynth:midi")},
            QStringLiteral("Velmoro"), QStringLiteral("Velmoro (2)"), QString());
        // QCOMPARE leaves the function when it fails, so the indexing below is not reached with a
        // shorter list.
        QCOMPARE(devices.size(), std::size_t{2});
        QCOMPARE(devices[0].name, QStringLiteral("Velmoro:out"));
        // listed() only marks the other copy and leaves it in its place, here still ahead of
        // qsynth. Moving it behind the real devices is left to a later step.
        QVERIFY(devices[0].isAnotherInstance);
        QCOMPARE(devices[1].name, QStringLiteral("qsynth:midi"));
        QVERIFY(!devices[1].isAnotherInstance);
        // True asks for the port that others send to, shown as an input. Its name carries this
        // copy's number, so two running copies can be told apart in another program's list.
        QCOMPARE(
            SystemPortNames::virtualDevice(true, QStringLiteral("Velmoro (2)"), QString()).name,
            QStringLiteral("Velmoro (2) virtual input (other programs connect here)"));
    }

    // A server's list: its ports as listed() makes them, then the program's own virtual port.
    void a_servers_list_ends_with_the_virtual_port_data() {
        // True stands for the list of ports to receive from, false for the list of ports to send
        // to.
        QTest::addColumn<bool>("sources");
        QTest::addColumn<QString>("virtualName");
        QTest::addColumn<QByteArray>("virtualPort");
        QTest::newRow("inputs") << true
                                << QStringLiteral(
                                       "Velmoro (2) virtual input (other programs "
                                       "connect here)")
                                << QByteArray("virtual input");
        QTest::newRow("outputs") << false
                                 << QStringLiteral(
                                        "Velmoro (2) virtual output (other programs "
                                        "connect here)")
                                 << QByteArray("virtual output");
    }
    void a_servers_list_ends_with_the_virtual_port() {
        QFETCH(bool, sources);
        QFETCH(QString, virtualName);
        QFETCH(QByteArray, virtualPort);
        const QString prefix = QStringLiteral("JACK: ");
        // Velmoro (2) is this copy itself, so its port falls out. The two entries left are qsynth
        // and the virtual port that is added at the end.
        const auto devices = SystemPortNames::listedWithVirtual(
            sources, {QByteArray("Velmoro (2):in"), QByteArray("qsynth:midi")},
            QStringLiteral("Velmoro"), QStringLiteral("Velmoro (2)"), prefix);
        QCOMPARE(devices.size(), std::size_t{2});
        QCOMPARE(devices[0].name, prefix + QStringLiteral("qsynth:midi"));
        QVERIFY(!devices[0].isVirtual);
        QCOMPARE(devices[1].name, prefix + virtualName);
        // The prefix and the explanation in brackets belong to the shown name alone. The port name
        // stays the bare name, so the two must not be used in place of each other.
        QCOMPARE(devices[1].portName, virtualPort);
        QVERIFY(devices[1].isVirtual);
    }

    // The same grouping holds in the other direction: three ports come in, the program's own is
    // dropped and Midi Through changes places with the keyboard.
    void inputs_put_midi_through_after_the_real_devices() {
        const QString keyboard = QStringLiteral("USB Keystation:USB Keystation MIDI 1 20:0");
        MidiDeviceRegistry registry;
        registry.addBackend(std::make_shared<FakeSystemPorts>(
            QStringList{}, QStringList{Through0, QStringLiteral("Velmoro:in 130:0"), keyboard}));
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(
            deviceNames(registry.inputs()),
            (QStringList{keyboard, Through0,
                         QStringLiteral("Velmoro virtual input (other programs connect here)")}));
    }

    // Other programs choose their names: each is listed readably and opened by its bytes.
    // What lets the lists leave out an ALSA port that a bridge already shows.
    void a_bridge_port_names_the_alsa_port_behind_it_data() {
        QTest::addColumn<QString>("portName");
        QTest::addColumn<QString>("alsaPort");
        // The bridge's name and the direction marker are taken out, and what is left is joined
        // again as client:port. This is the ALSA name without its trailing numbers.
        QTest::newRow("PipeWire, capture")
            << QStringLiteral("Midi-Bridge:Keystation 49:(capture_0) Keystation 49 MIDI 1")
            << QStringLiteral("Keystation 49:Keystation 49 MIDI 1");
        // The port part has a colon of its own in (123:0), so cutting at the last colon would give
        // a wrong client. The direction marker shows where the port's name begins.
        QTest::newRow("PipeWire, playback, a colon in the port")
            << QStringLiteral("Midi-Bridge:FLUID Synth (123):(playback_0) Synth input port (123:0)")
            << QStringLiteral("FLUID Synth (123):Synth input port (123:0)");
        // Both the client number in square brackets and the direction are left out of the result.
        QTest::newRow("a2jmidid") << QStringLiteral(
                                         "a2j:Midi Through [14] (capture): Midi Through Port-0")
                                  << QStringLiteral("Midi Through:Midi Through Port-0");
        QTest::newRow("a JACK client") << QStringLiteral("fluidsynth:midi_00") << QString();
        QTest::newRow("a PipeWire node") << QStringLiteral("velmoro-peer:send") << QString();
        // The bridge's name alone is not enough. Without a direction marker there is no telling
        // client from port, so the answer is empty, as for a port that is behind no bridge.
        QTest::newRow("a bridge port without its direction")
            << QStringLiteral("Midi-Bridge:odd") << QString();
    }
    void a_bridge_port_names_the_alsa_port_behind_it() {
        QFETCH(QString, portName);
        QFETCH(QString, alsaPort);
        QCOMPARE(SystemPortNames::alsaPortBehindBridge(portName), alsaPort);
    }

    void a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes_data() {
        QTest::addColumn<QByteArray>("portName");
        QTest::addColumn<QString>("shown");
        QTest::newRow("html") << QByteArray("<h1>BIG</h1><i>x:in")
                              << QStringLiteral("<h1>BIG</h1><i>x:in");
        // Neither byte can occur in UTF-8, so each is shown as a backslash, an x and two capital
        // hex digits. In the literal, the character after a hex escape must not be a hex digit
        // itself, or it would be read as part of the escape.
        QTest::newRow("not UTF-8")
            << QByteArray("\xff\xfeZ:in") << QStringLiteral("\\xFF\\xFEZ:in");
        // C3 announces a second byte, but a colon follows. Only the lone C3 is escaped, and the
        // text after it is read as usual.
        QTest::newRow("cut-short UTF-8") << QByteArray("Kl\xc3:in") << QStringLiteral("Kl\\xC3:in");
        // These two bytes would be a needlessly long form of a slash, which UTF-8 forbids, so both
        // are shown as bytes and no slash appears.
        QTest::newRow("overlong UTF-8")
            << QByteArray("\xc0\xaf:in") << QStringLiteral("\\xC0\\xAF:in");
        QTest::newRow("UTF-8") << QByteArray("Kl\xc3\xa4nge:\xf0\x9f\x8e\xb9")
                               << QStringLiteral("Kl\u00e4nge:\U0001F3B9");
        // These three bytes are valid UTF-8 for U+FFFD, so they are shown as that character.
        // Finding it in decoded text is therefore no proof that the bytes were bad.
        QTest::newRow("a replacement character of its own")
            << QByteArray("\xef\xbf\xbd:in") << QStringLiteral("\uFFFD:in");
        QTest::newRow("quotes") << QByteArray("say \"hi\" 'there':in")
                                << QStringLiteral("say \"hi\" 'there':in");
        QTest::newRow("backticks") << QByteArray("`id`:`id`") << QStringLiteral("`id`:`id`");
        QTest::newRow("command") << QByteArray("$(id):in") << QStringLiteral("$(id):in");
        // A control character is valid UTF-8 but is escaped too, which keeps the name on one line.
        QTest::newRow("line break")
            << QByteArray("two\nlines:in") << QStringLiteral("two\\x0Alines:in");
        QTest::newRow("empty client name") << QByteArray(":in") << QStringLiteral(":in");
        // A long name is neither cut nor shortened with dots.
        QTest::newRow("long") << QByteArray(320, 'p') << QString(320, u'p');
    }
    void a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes() {
        QFETCH(QByteArray, portName);
        QFETCH(QString, shown);
        // The names go in as bytes, because a trip through QString would already lose the ones
        // that are not UTF-8. With the last argument false there is no virtual port, so the counts
        // below are exactly one.
        auto system = std::make_shared<FakeSystemPorts>(QList<QByteArray>{portName},
                                                        QList<QByteArray>{portName}, false);
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(system);
        MidiOutput output(registry);
        MidiInput input(registry);
        QCOMPARE(output.DeviceCount(), std::int16_t{1});
        QCOMPARE(input.DeviceCount(), std::int16_t{1});
        output.setDeviceIndex(0);
        input.setDeviceIndex(0);
        QCOMPARE(output.DeviceName(), shown);
        QCOMPARE(input.DeviceName(), shown);
        output.setCommand(MidiOutput::CommandOpen);
        input.setCommand(MidiInput::CommandOpen);
        // One entry comes from the output and one from the input. Both hold the original bytes,
        // not the escaped text, which would name no port of the system.
        QCOMPARE(system->opened, (QList<QByteArray>{portName, portName}));
    }
};

// The tests need no display, so a core application is enough. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(SystemPortNamesTest)
#include "tst_system_port_names.moc"
