// A sequencer that the system gains after the program started is found at the next listing, as
// a JACK server started later is. Runs in the guest of the "alsa_guest" fixture, as root: the
// test hides the sequencer's device from itself (a mount namespace of its own, an empty tmpfs
// over /dev/snd), lists, shows it again and lists once more.
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
QStringList names(const std::vector<MidiDeviceRegistry::Entry>& entries) {
    QStringList result;
    for (const auto& entry : entries) {
        result << entry.device.name;
    }
    return result;
}

bool listsMidiThrough(const QStringList& names) {
    return std::any_of(names.begin(), names.end(), [](const QString& name) {
        return name.contains(QStringLiteral("Midi Through"));
    });
}
}  // namespace

class AlsaFoundLaterTest : public QObject {
    Q_OBJECT

private slots:
    void a_sequencer_loaded_later_is_listed_at_the_next_listing();
};

void AlsaFoundLaterTest::a_sequencer_loaded_later_is_listed_at_the_next_listing() {
    QVERIFY2(::access("/dev/snd/seq", R_OK | W_OK) == 0,
             "no ALSA sequencer: this test runs in the \"alsa_guest\" fixture's guest");
    QVERIFY2(::unshare(CLONE_NEWNS) == 0, std::strerror(errno));
    QVERIFY2(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
             std::strerror(errno));
    QVERIFY2(::mount("tmpfs", "/dev/snd", "tmpfs", 0, "mode=0755") == 0, std::strerror(errno));
    QVERIFY(::access("/dev/snd/seq", F_OK) != 0);

    auto devices = createSystemDevices(QStringLiteral("VelmoroFoundLater"));
    MidiInput input(devices);
    MidiOutput output(devices);
    QCOMPARE(input.DeviceCount(), std::int16_t{0});
    const QStringList before = names(devices->outputs());
    QVERIFY2(!listsMidiThrough(before), qPrintable(before.join(QStringLiteral(", "))));

    // The sequencer's device appears, as when snd-seq is loaded.
    QVERIFY2(::umount2("/dev/snd", 0) == 0, std::strerror(errno));
    const QStringList outputs = names(devices->outputs());
    const QStringList inputs = names(devices->inputs());
    QVERIFY2(listsMidiThrough(outputs), qPrintable(outputs.join(QStringLiteral(", "))));
    QVERIFY2(listsMidiThrough(inputs), qPrintable(inputs.join(QStringLiteral(", "))));
    // Its ports open, as any listed ones do.
    QVERIFY(input.DeviceCount() > 0);
    input.setDeviceIndex(static_cast<std::int16_t>(
        inputs.indexOf(*std::find_if(inputs.begin(), inputs.end(), [](const QString& name) {
            return name.contains(QStringLiteral("Midi Through"));
        }))));
    input.setCommand(MidiInput::CommandOpen);
    QVERIFY(input.PortHandle() >= 1);
    input.setCommand(MidiInput::CommandClose);
}

QTEST_GUILESS_MAIN(AlsaFoundLaterTest)
#include "tst_alsa_found_later.moc"
