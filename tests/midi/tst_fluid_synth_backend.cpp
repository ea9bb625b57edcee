// The built-in synthesizer, rendered without an audio driver and driven through the output port.
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "synth/FluidSynthBackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <tuple>
#include <utility>

namespace {

// Mean squares as render() fills them: the squared samples of a stretch summed and divided by its
// frames, so stretches of different lengths can be compared. total() adds the two channels and
// does not average them.
struct Energy {
    double left = 0;
    double right = 0;
    double total() const { return left + right; }
};

/// Output port on the synthesizer (device -1), rendering on demand.
class OfflineSynth {
public:
    // Turns audio off whatever the caller's options say, so time in the synthesizer moves on only
    // when a test renders. The port is aimed at the default device but left closed, so a test can
    // attach its error spy before open().
    explicit OfflineSynth(FluidSynthBackend::Options options = testSynthesizerOptions()) {
        options.audio = false;
        backend = std::make_shared<FluidSynthBackend>(std::move(options));
        devices->setDefaultOutput(backend);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
    }
    // Returns while the SoundFont may still be loading. A test that needs sound calls ready()
    // next.
    void open() { port.setCommand(MidiOutput::CommandOpen); }
    // The three message bytes are set first because CommandSend sends what the port holds at that
    // moment. data2 stays 0 for messages with one data byte, such as a program change.
    void send(int status, int data1, int data2 = 0) {
        port.setStatus(static_cast<std::int16_t>(status));
        port.setData1(static_cast<std::int16_t>(data1));
        port.setData2(static_cast<std::int16_t>(data2));
        port.setCommand(MidiOutput::CommandSend);
    }
    // False when an open that failed left no synthesizer, and when the font could not be loaded.
    // The null check has to come first, as the wait is a call on the engine.
    bool ready() {
        return synthesizerOf(*backend) && synthesizerOf(*backend)->waitUntilReady(20000);
    }
    /// Mean square of each channel over the next stretch.
    Energy render(double seconds) {
        // Needs an open that made an engine, since the pointer is not checked here, and a stretch
        // of at least one frame, since the sums are divided by frames. At 48000 Hz, 0.2 s gives
        // 9600 frames.
        const int frames = static_cast<int>(seconds * synthesizerOf(*backend)->sampleRate());
        std::vector<float> left(frames), right(frames);
        synthesizerOf(*backend)->render(left.data(), right.data(), frames);
        Energy energy;
        for (int i = 0; i < frames; ++i) {
            energy.left += double(left[i]) * left[i];
            energy.right += double(right[i]) * right[i];
        }
        energy.left /= frames;
        energy.right /= frames;
        return energy;
    }
    /// Fundamental frequency of the left channel over the next stretch, by autocorrelation
    /// between 100 Hz and 2 kHz.
    double pitch(double seconds) {
        // Compares the signal with itself shifted by a growing number of samples. The shift that
        // fits best is one period, and the rate divided by it is the frequency.
        const double rate = synthesizerOf(*backend)->sampleRate();
        const int frames = static_cast<int>(seconds * rate);
        std::vector<float> left(frames), right(frames);
        synthesizerOf(*backend)->render(left.data(), right.data(), frames);
        int bestLag = 0;
        double best = 0;
        // A lag is a period in samples, so the highest frequency comes first: at 48000 Hz the lags
        // run from 24 (2 kHz) to 480 (100 Hz). The stretch must be longer than the largest lag.
        for (int lag = static_cast<int>(rate / 2000); lag <= static_cast<int>(rate / 100); ++lag) {
            double sum = 0;
            for (int i = 0; i + lag < frames; ++i) {
                sum += double(left[i]) * left[i + lag];
            }
            // A longer lag leaves fewer pairs to multiply, so the mean is compared and not the
            // sum, which would favour short lags.
            sum /= frames - lag;
            // A steady tone fits again at twice and three times its period, almost equally well.
            // At 48000 Hz a tone of 440 Hz fits at lag 109 and again at 218; without the margin of
            // 0.01 % a tiny gain at 218 would give 220 Hz.
            if (sum > best * 1.0001) {  // the shortest lag that matches: the fundamental
                best = sum;
                bestLag = lag;
            }
        }
        // Silence gives no sum above 0, so bestLag stays 0 and the result is 0 instead of a
        // division by zero. Lags are whole samples, so the result moves in steps: at 48000 Hz, lag
        // 109 gives 440.4 Hz and lag 108 gives 444.4 Hz.
        return bestLag ? rate / bestLag : 0;
    }

    /// The largest magnitude on either channel over the next stretch.
    double peak(double seconds) {
        const int frames = static_cast<int>(seconds * synthesizerOf(*backend)->sampleRate());
        std::vector<float> left(frames), right(frames);
        synthesizerOf(*backend)->render(left.data(), right.data(), frames);
        double peak = 0;
        for (int i = 0; i < frames; ++i) {
            // Takes the louder channel, so a clip on one side alone is found. Silence gives 0.
            peak = std::max({peak, double(std::abs(left[i])), double(std::abs(right[i]))});
        }
        return peak;
    }

    // Kept beside the registry so that tests can reach the engine behind the port through
    // synthesizerOf().
    std::shared_ptr<FluidSynthBackend> backend;
    // Must stay above port: members are initialized in the order they are declared, and port is
    // constructed from devices.
    std::shared_ptr<MidiDeviceRegistry> devices = std::make_shared<MidiDeviceRegistry>();
    MidiOutput port{devices};
};

/// The SoundFont's loading waits until it is released, as a slow font would keep it.
class FontGate {
public:
    FluidSynthBackend::Options gatedOptions(const QString& font) const {
        return gate(testSynthesizerOptions(font));
    }
    FluidSynthBackend::Options gate(FluidSynthBackend::Options options) const {
        options.beforeLoading = [released = m_released] { released.wait(); };
        return options;
    }
    void releaseFont() {
        if (!std::exchange(m_releasedOnce, true)) {
            m_release.set_value();
        }
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    bool m_releasedOnce = false;
};

/// As SlowFontSynth, with options of the test's own.
class SlowFontSynthOf : private FontGate, public OfflineSynth {
public:
    explicit SlowFontSynthOf(const FluidSynthBackend::Options& options)
        : OfflineSynth(gate(options)) {
        open();
    }
    ~SlowFontSynthOf() { releaseFont(); }
    SlowFontSynthOf(const SlowFontSynthOf&) = delete;
    SlowFontSynthOf& operator=(const SlowFontSynthOf&) = delete;
    using FontGate::releaseFont;
    /// A short message through the port, or a whole exclusive (F0 … F7) as thru sends one.
    void sendMessage(const QList<int>& message) {
        if (message.front() == 0xF0) {
            std::vector<std::uint8_t> bytes(message.begin(), message.end());
            port.sendExclusive(bytes);
            return;
        }
        send(message.value(0), message.value(1), message.value(2));
    }
};

/// An open offline synthesizer whose font loads only at releaseFont(). A test that ends before
/// releasing it lets the loader go on, so that closing does not wait for it for ever.
class SlowFontSynth : private FontGate, public OfflineSynth {
public:
    explicit SlowFontSynth(const QString& font = TestSoundFonts::TimGM6mb)
        : OfflineSynth(gatedOptions(font)) {
        open();
    }
    ~SlowFontSynth() { releaseFont(); }
    SlowFontSynth(const SlowFontSynth&) = delete;
    SlowFontSynth& operator=(const SlowFontSynth&) = delete;
    using FontGate::releaseFont;
};

/// Sets an environment variable while it lives.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const QString& value)
        : m_name(name), m_was(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {
        qputenv(name, value.toUtf8());
    }
    ~EnvironmentOverride() {
        if (m_was) {
            qputenv(m_name, m_value);
        } else {
            qunsetenv(m_name);
        }
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* m_name;
    bool m_was;
    QByteArray m_value;
};

/// Whether a file whose name contains part is mapped into this process.
bool mapped(const char* part) {
    // Linux lists the mapped files here. A file that cannot be opened counts as not mapped. The
    // text is searched for a plain substring, and "libfluidsynth" does not occur in
    // "velmoro-fluidsynth", so the plug-in and the library can be told apart.
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(part);
}

constexpr double Audible = 1e-5;  // mean square of a note played at velocity 100
constexpr double Silent = 1e-10;  // below anything a listener could hear

/// A row's font, or a skip that says which package brings it.
#define REQUIRE_FONT(font)                                                      \
    do {                                                                        \
        if (!TestSoundFonts::installed(font)) {                                 \
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (the package " \
                                            "fluid-soundfont-gm has it)")       \
                                 .arg(font)));                                  \
        }                                                                       \
    } while (false)

/// The energy of note 67 at velocity 110 on channel 1 at a pan position, the pan sent before or
/// after the font is ready.
Energy pannedNote(const QString& font, int pan, bool beforeReady) {
    SlowFontSynth synth(font);
    if (beforeReady) {
        synth.send(0xB0, 10, pan);
        synth.send(0x90, 67, 110);
    }
    synth.releaseFont();
    if (!synth.ready()) {
        return {};
    }
    if (!beforeReady) {
        synth.send(0xB0, 10, pan);
        synth.send(0x90, 67, 110);
    }
    return synth.render(0.4);
}

}  // namespace

class FluidSynthBackendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!TestSoundFonts::installed(TestSoundFonts::TimGM6mb)) {
            QFAIL("TimGM6mb is not installed: scripts/install-deps.sh installs it");
        }
    }

    // First, while nothing of FluidSynth is loaded in this process yet.
    void only_opening_loads_the_synthesizer_and_its_libraries() {
        QVERIFY2(!mapped("libfluidsynth"), "this test program links FluidSynth itself");
        OfflineSynth synth;
        // Name and count are asked for before the mapping is checked, so the check also covers
        // these two queries. The count is 0 because the synthesizer is registered as default
        // output only, not added as a backend.
        QCOMPARE(synth.port.DeviceName(), QStringLiteral("Built-in synthesizer"));
        QCOMPARE(synth.port.DeviceCount(), std::int16_t(0));
        QVERIFY(!mapped("velmoro-fluidsynth") && !mapped("libfluidsynth") && !mapped("libSDL2"));
        synth.open();
        QVERIFY(synth.ready());
        QVERIFY(mapped("velmoro-fluidsynth") && mapped("libfluidsynth"));
    }

    void a_missing_or_foreign_plugin_fails_the_open_once_data() {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<QString>("reason");
        // The expected text stops at the bracket, as the loader's own words that follow depend on
        // the system.
        QTest::newRow("missing") << QStringLiteral("/nonexistent/velmoro-fluidsynth.so")
                                 << QStringLiteral(": its plug-in could not be loaded (");
        // The C math library can be loaded on Linux, so this row gets past loading and fails at
        // the check of what was loaded.
        QTest::newRow("another library") << QStringLiteral("libm.so.6")
                                         << QStringLiteral(
                                                ": its plug-in libm.so.6 does not "
                                                "belong to this version of the program");
    }
    void a_missing_or_foreign_plugin_fails_the_open_once() {
        QFETCH(QString, plugin);
        QFETCH(QString, reason);
        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.plugin = plugin;
        OfflineSynth synth(options);
        // Attached before open(), because the error is raised while the open command runs.
        QSignalSpy errors(&synth.port, &MidiOutput::ErrorRaised);
        synth.open();
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::OpenFailed));
        QVERIFY2(errors.at(0).at(1).toString().contains(reason),
                 qPrintable(errors.at(0).at(1).toString()));
        QCOMPARE(synth.port.PortHandle(), 0);
        // A note to a port that failed to open is dropped without a second error, so playing on
        // does not flood the user with reports.
        synth.send(0x90, 60, 100);
        QCOMPARE(errors.count(), 1);
    }

    void a_note_is_clearly_heard_and_a_full_chord_does_not_clip_data() {
        QTest::addColumn<QString>("font");
        QTest::addColumn<QList<int>>("notes");
        QTest::addColumn<int>("velocity");
        QTest::addColumn<double>("lowestDbfs");
        QTest::addColumn<double>("highestDbfs");
        // What "Click Test" plays: loud enough to be heard at once, not so loud that chords clip,
        // in each font whose level the synthesizer knows.
        for (const auto& [name, font] : {std::pair{"TimGM6mb", TestSoundFonts::TimGM6mb},
                                         std::pair{"FluidR3", TestSoundFonts::FluidR3}}) {
            QTest::addRow("%s, one note, velocity 120", name)
                << font << QList<int>{60} << 120 << -20.0 << -12.0;
            QTest::addRow("%s, ten notes over three octaves, velocity 127", name)
                << font << QList<int>{36, 43, 48, 52, 55, 60, 64, 67, 72, 76} << 127 << -200.0
                << -0.5;
            QTest::addRow("%s, a cluster of ten keys, velocity 127", name)
                << font << QList<int>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69} << 127 << -200.0
                << -0.5;
        }
    }
    void a_note_is_clearly_heard_and_a_full_chord_does_not_clip() {
        QFETCH(QString, font);
        QFETCH(QList<int>, notes);
        QFETCH(int, velocity);
        QFETCH(double, lowestDbfs);
        QFETCH(double, highestDbfs);
        REQUIRE_FONT(font);
        OfflineSynth synth(testSynthesizerOptions(font));
        synth.open();
        QVERIFY(synth.ready());
        synth.send(0xC0, 0);  // the piano, as at start-up
        for (int note : notes) {
            synth.send(0x90, note, velocity);
        }
        const double dbfs = 20 * std::log10(synth.peak(3.0));
        QVERIFY2(dbfs >= lowestDbfs && dbfs <= highestDbfs,
                 qPrintable(QStringLiteral("peak %1 dBFS").arg(dbfs, 0, 'f', 1)));
    }

    void note_sounds_and_its_release_decays_to_silence() {
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        // Exactly 0, not merely below Silent: an idle synthesizer adds no noise of its own.
        QCOMPARE(synth.render(0.2).total(), 0.0);
        synth.send(0x90, 60, 100);
        const Energy held = synth.render(0.3);
        QVERIFY2(held.total() > Audible, qPrintable(QString::number(held.total())));
        synth.send(0x90, 60, 0);  // a release, as the program sends it
        const Energy released = synth.render(0.3);
        QVERIFY(released.total() < held.total());
        // Rendered and thrown away, because the release dies off only as frames are rendered. The
        // next stretch is the one measured.
        synth.render(4.0);
        QVERIFY2(synth.render(0.2).total() < Silent,
                 "the note still sounds long after its release");
    }

    void note_with_velocity_zero_gives_silence() {
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        // No note was on before, so a velocity of 0 taken as a very soft note would show up as
        // energy here.
        synth.send(0x90, 64, 0);
        QCOMPARE(synth.render(0.5).total(), 0.0);
    }

    // Measured against the same note centred, since a font with stereo samples (FluidR3's
    // piano is a stereo pair) is never silent on one side, however it is panned.
    void pan_puts_the_energy_on_its_side_data() {
        QTest::addColumn<QString>("font");
        QTest::addColumn<int>("pan");
        QTest::addColumn<bool>("beforeReady");
        QTest::addColumn<double>("shift");  // how much more the balance leans than centred
        // Measured: TimGM6mb's mono samples go wholly to one side (about 1000x); FluidR3's
        // stereo piano leans 4 to 7x further than centred.
        for (const auto& [name, font, shift] :
             {std::tuple{"TimGM6mb", TestSoundFonts::TimGM6mb, 100.0},
              std::tuple{"FluidR3", TestSoundFonts::FluidR3, 3.0}}) {
            QTest::addRow("%s, hard left", name) << font << 0 << false << shift;
            QTest::addRow("%s, hard right", name) << font << 127 << false << shift;
            QTest::addRow("%s, hard left, sent while the font loads", name)
                << font << 0 << true << shift;
            QTest::addRow("%s, hard right, sent while the font loads", name)
                << font << 127 << true << shift;
        }
    }
    void pan_puts_the_energy_on_its_side() {
        QFETCH(QString, font);
        QFETCH(int, pan);
        QFETCH(bool, beforeReady);
        QFETCH(double, shift);
        REQUIRE_FONT(font);
        const Energy centred = pannedNote(font, 64, beforeReady);
        const Energy panned = pannedNote(font, pan, beforeReady);
        QVERIFY(centred.total() > Audible && panned.total() > Audible);
        // The side panned to gains, the other loses, and the balance leans that way.
        const auto side = [pan](const Energy& e) { return pan == 0 ? e.left : e.right; };
        const auto other = [pan](const Energy& e) { return pan == 0 ? e.right : e.left; };
        const double leaning =
            (side(panned) / std::max(other(panned), 1e-30)) / (side(centred) / other(centred));
        const QString figures = QStringLiteral("centred L %1 R %2, panned L %3 R %4: %5x")
                                    .arg(centred.left)
                                    .arg(centred.right)
                                    .arg(panned.left)
                                    .arg(panned.right)
                                    .arg(leaning);
        qInfo().noquote() << figures;
        QVERIFY2(side(panned) > side(centred) && other(panned) < other(centred),
                 qPrintable(figures));
        QVERIFY2(leaning > shift, qPrintable(figures));
    }

    // An audio server's cycle: the synthesizer starts a note at the start of one of its blocks of
    // 64 frames, so a note goes in before the block that holds its frame and sounds within it,
    // neither earlier nor a block later (which for the last block would be the next cycle). A
    // cycle that is no multiple of the block moves where blocks start, and a block may then
    // reach into the next cycle.
    void a_cycle_plays_each_note_in_the_block_that_holds_its_frame_data() {
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("frame");
        QTest::newRow("first frame") << 256 << 0;
        QTest::newRow("last frame of the first block") << 256 << 63;
        QTest::newRow("first frame of the second block") << 256 << 64;
        QTest::newRow("in the last block") << 256 << 200;
        QTest::newRow("last frame of the cycle") << 256 << 255;
        // Three silent cycles of 100 end at frame 300, which is 44 frames into a block. In the
        // cycle that follows, blocks therefore start at frames 20 and 84, and the one from 84 runs
        // on to frame 147, past the cycle's end.
        QTest::newRow("cycles of 100 frames") << 100 << 50;
        QTest::newRow("cycles of 100 frames, last frame") << 100 << 99;
    }
    void a_cycle_plays_each_note_in_the_block_that_holds_its_frame() {
        QFETCH(int, period);
        QFETCH(int, frame);
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        SynthesizerEngine& engine = *synthesizerOf(*synth.backend);
        std::vector<float> left(static_cast<std::size_t>(period)), right(left.size());
        constexpr int SilentCycles = 3;
        for (int cycle = 0; cycle < SilentCycles; ++cycle) {
            // An empty list of events still moves the engine on by one period. True means that the
            // font is ready and the cycle was played.
            QVERIFY(engine.renderCycle({}, left.data(), right.data(), period));
        }
        SynthesizerEvent note;
        note.frame = static_cast<std::uint32_t>(frame);
        note.size = 3;
        note.bytes = {0x90, 60, 100};
        // The note's cycle and the next, end to end: a block may reach into the next cycle.
        left.resize(2 * left.size());
        // left has already doubled here, so right takes its size as it is.
        right.resize(left.size());
        QVERIFY(engine.renderCycle({&note, 1}, left.data(), right.data(), period));
        // Written straight behind the note's cycle, so an index into the buffers counts frames
        // from the start of that cycle, as note.frame does.
        QVERIFY(engine.renderCycle({}, left.data() + period, right.data() + period, period));
        const auto first = std::find_if(left.begin(), left.end(),
                                        [](float sample) { return std::abs(sample) > 1e-4f; });
        QVERIFY2(first != left.end(), "the note did not sound");
        const int heard = static_cast<int>(first - left.begin());
        // The remainder is how far the note's frame lies into its block, counted from the first
        // frame rendered. With cycles of 256, frame 200 gives 968 % 64 = 8, so the block starts at
        // 192. With cycles of 100, frame 99 gives 399 % 64 = 15, so it starts at 84.
        const int blockStart = frame - (SilentCycles * period + frame) % 64;
        QVERIFY2(heard >= blockStart && heard < blockStart + 64,
                 qPrintable(
                     QStringLiteral("note at frame %1 heard from frame %2").arg(frame).arg(heard)));
    }

    void a_cycle_before_the_font_is_ready_is_silent_and_plays_nothing() {
        SlowFontSynth synth;
        SynthesizerEngine& engine = *synthesizerOf(*synth.backend);
        std::vector<float> left(256, 1.0f), right(256, 1.0f);
        SynthesizerEvent note;
        note.size = 3;
        note.bytes = {0x90, 60, 100};
        QVERIFY(!engine.renderCycle({&note, 1}, left.data(), right.data(), 256));
        QVERIFY(std::all_of(left.begin(), left.end(), [](float s) { return s == 0; }));
        QVERIFY(std::all_of(right.begin(), right.end(), [](float s) { return s == 0; }));
        synth.releaseFont();
        QVERIFY(synth.ready());
        // The caller keeps what it could not play: nothing of it sounds now.
        QCOMPARE(synth.render(0.2).total(), 0.0);
    }

    // Samples read as presets are chosen, and a drum kit chosen only at its first note, sound
    // as the whole font read at once does.
    void samples_read_on_use_sound_as_the_whole_font_does_data() {
        QTest::addColumn<QList<QList<int>>>("messages");
        QTest::addColumn<bool>("beforeReady");
        const QList<QList<int>> newPatch{{0xC0, 48}, {0x90, 60, 100}};
        const QList<QList<int>> firstDrum{{0x99, 36, 100}, {0x99, 42, 90}};
        const QList<QList<int>> drumAfterReset{{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                                               {0x99, 38, 100}};
        const QList<QList<int>> kitByProgram{{0xC9, 25}, {0x99, 38, 100}};
        const QList<QList<int>> drumAfterSystemReset{{0xFF}, {0x99, 36, 100}};
        const QList<QList<int>> silentDrum{{0x99, 36, 0}, {0x90, 60, 100}};
        for (const bool beforeReady : {false, true}) {
            const char* when = beforeReady ? ", sent while the font loads" : "";
            QTest::addRow("a new patch%s", when) << newPatch << beforeReady;
            QTest::addRow("the first drums%s", when) << firstDrum << beforeReady;
            QTest::addRow("a drum after a General MIDI reset%s", when)
                << drumAfterReset << beforeReady;
            QTest::addRow("a kit chosen by program change%s", when) << kitByProgram << beforeReady;
            QTest::addRow("a drum after a system reset%s", when)
                << drumAfterSystemReset << beforeReady;
            QTest::addRow("a drum of velocity 0, then a note%s", when) << silentDrum << beforeReady;
        }
    }
    void samples_read_on_use_sound_as_the_whole_font_does() {
        QFETCH(QList<QList<int>>, messages);
        QFETCH(bool, beforeReady);
        const auto played = [&](bool onUse) {
            FluidSynthBackend::Options options = testSynthesizerOptions();
            options.settings.loadSamplesOnUse = onUse;
            auto synth = std::make_unique<SlowFontSynthOf>(options);
            if (!beforeReady) {
                synth->releaseFont();
                synth->ready();
            }
            for (const QList<int>& message : messages) {
                synth->sendMessage(message);
            }
            synth->releaseFont();
            std::vector<float> left(48000 / 2), right(left.size());
            if (synth->ready()) {
                synthesizerOf(*synth->backend)
                    ->render(left.data(), right.data(), static_cast<int>(left.size()));
            }
            return std::pair{left, synthesizerOf(*synth->backend)->program(9)};
        };
        const auto [whole, wholeKit] = played(false);
        const auto [onUse, onUseKit] = played(true);
        QVERIFY2(
            std::any_of(whole.begin(), whole.end(), [](float x) { return std::abs(x) > 1e-3f; }),
            "the whole font played nothing");
        // FluidSynth renders a drum sample read on its own a little differently from one read
        // with the whole font (up to 9% of the energy here, the same whether the kit was chosen
        // at once or at its first note), so the sound is held to the whole font's within a share
        // of its energy that silence, a melodic patch or another kit would exceed.
        double error = 0;
        double energy = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            error += double(whole[i] - onUse[i]) * (whole[i] - onUse[i]);
            energy += double(whole[i]) * whole[i];
        }
        QVERIFY2(error < 0.25 * energy,
                 qPrintable(QStringLiteral("%1% of the energy differs").arg(100 * error / energy)));
        QCOMPARE(onUseKit, wholeKit);
    }

    // A large font is read as it is played: a patch that no channel had yet, and the drum kit,
    // sound at their first note, within 20 ms of rendering after it.
    void a_large_font_sounds_a_patch_at_its_first_note_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("program");  // -1: none sent
        QTest::addColumn<int>("note");
        QTest::newRow("strings") << 0 << 48 << 60;
        QTest::newRow("a trumpet on channel 5") << 4 << 56 << 67;
        QTest::newRow("the drum kit") << 9 << -1 << 36;
    }
    void a_large_font_sounds_a_patch_at_its_first_note() {
        QFETCH(int, channel);
        QFETCH(int, program);
        QFETCH(int, note);
        REQUIRE_FONT(TestSoundFonts::FluidR3);
        OfflineSynth synth(testSynthesizerOptions(TestSoundFonts::FluidR3));
        synth.open();
        QVERIFY(synth.ready());
        SynthesizerEngine& engine = *synthesizerOf(*synth.backend);
        std::array<float, 64> left{}, right{};
        engine.render(left.data(), right.data(), 64);
        const auto sent = std::chrono::steady_clock::now();
        if (program >= 0) {
            synth.send(0xC0 + channel, program);
        }
        synth.send(0x90 + channel, note, 110);
        const double tookMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        int heard = -1;
        for (int frame = 0; frame < 960 && heard < 0; frame += 64) {
            engine.render(left.data(), right.data(), 64);
            const auto first =
                std::find_if(left.begin(), left.end(), [](float x) { return std::abs(x) > 1e-4f; });
            if (first != left.end()) {
                heard = frame + static_cast<int>(first - left.begin());
            }
        }
        qInfo("reading its samples took %.1f ms; heard %d frames into the rendering", tookMs,
              heard);
        QVERIFY2(heard >= 0, "not heard in the first 20 ms rendered after the note");
        QCOMPARE(engine.program(channel), program >= 0 ? program : 0);
    }

    void program_change_before_the_font_is_ready_selects_it() {
        SlowFontSynth synth;
        QVERIFY(!synthesizerOf(*synth.backend)->isReady());
        synth.send(0xC0 + 2, 73);  // flute on channel 3
        synth.send(0xC0, 19);      // church organ on channel 1
        synth.releaseFont();
        QVERIFY(synth.ready());
        QCOMPARE(synthesizerOf(*synth.backend)->program(2), 73);
        QCOMPARE(synthesizerOf(*synth.backend)->program(0), 19);
        QCOMPARE(synthesizerOf(*synth.backend)->program(1), 0);
    }

    void general_midi_reset_data() {
        QTest::addColumn<bool>("beforeReady");
        QTest::newRow("font ready") << false;
        QTest::newRow("font still loading") << true;
    }

    // A General MIDI reset through the output port brings every channel back to piano, also
    // while the font still loads; an exclusive it does not know changes nothing.
    void general_midi_reset() {
        QFETCH(bool, beforeReady);
        SlowFontSynth synth;
        if (!beforeReady) {
            synth.releaseFont();
            QVERIFY(synth.ready());
        }
        QSignalSpy errors(&synth.port, &MidiOutput::ErrorRaised);
        const std::array<std::uint8_t, 3> other{0xF0, 0x7D, 0xF7};
        const std::array<std::uint8_t, 6> reset{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        synth.send(0xC0, 40);
        QVERIFY(synth.port.sendExclusive(other));
        synth.send(0xC0 + 3, 19);
        if (!beforeReady) {
            QCOMPARE(synthesizerOf(*synth.backend)->program(0), 40);
            QCOMPARE(synthesizerOf(*synth.backend)->program(3), 19);
        }
        QVERIFY(synth.port.sendExclusive(reset));
        synth.send(0xC0 + 5, 24);  // after the reset: it stays
        if (beforeReady) {
            synth.releaseFont();
            QVERIFY(synth.ready());
        }
        QCOMPARE(synthesizerOf(*synth.backend)->program(0), 0);
        QCOMPARE(synthesizerOf(*synth.backend)->program(3), 0);
        QCOMPARE(synthesizerOf(*synth.backend)->program(5), 24);
        QCOMPARE(errors.count(), 0);
    }

    void pitch_bend_raises_the_pitch() {
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        synth.send(0xC0, 73);  // a flute: nearly one partial, so crossings follow the pitch
        synth.send(0x90, 69, 100);
        // Skips the attack, so that the pitch is measured on the held tone.
        synth.render(0.2);
        const double plain = synth.pitch(0.5);
        // The second data byte holds the upper seven bits: 0x60 shifted by 7 is 12288, which is
        // 4096 above the centre of 8192, out of a reach of 8192.
        synth.send(0xE0, 0x00, 0x60);  // 0x3000: half way up, one semitone of the default two
        synth.render(0.05);
        const double bent = synth.pitch(0.5);
        // Note 69 is 440 Hz. A semitone is a factor of about 1.059, so the limits of 1.04 and 1.08
        // reject both a bend that did nothing and one of two semitones, about 1.122.
        QVERIFY2(plain > 430 && plain < 450 && bent > plain * 1.04 && bent < plain * 1.08,
                 qPrintable(QStringLiteral("%1 Hz, bent %2 Hz").arg(plain).arg(bent)));
    }

    void aftertouch_and_controllers_are_taken() {
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        QSignalSpy errors(&synth.port, &MidiOutput::ErrorRaised);
        synth.send(0x90, 60, 100);
        synth.send(0xA0, 60, 90);  // key aftertouch
        synth.send(0xD0, 80);      // channel aftertouch
        synth.send(0xB0, 7, 0);    // channel volume down to nothing
        // Gives the volume change time to take effect before the level is measured.
        synth.render(0.3);
        QVERIFY(synth.render(0.2).total() < Silent);
        synth.send(0xB0, 7, 127);
        // No new note was sent, so this is the first one still held: volume 0 muted it and did not
        // end it, nor did either aftertouch.
        QVERIFY(synth.render(0.2).total() > Audible);
        QCOMPARE(errors.count(), 0);
    }

    void reopening_keeps_the_synthesizer_and_silences_it() {
        OfflineSynth synth;
        synth.open();
        QVERIFY(synth.ready());
        const auto first = synthesizerOf(*synth.backend);
        synth.send(0xC0, 40);
        synth.send(0x90, 60, 100);
        synth.port.setCommand(MidiOutput::CommandClose);
        synth.open();
        // The same engine as before, so the font is not loaded again and no second wait for
        // ready() is needed.
        QCOMPARE(synthesizerOf(*synth.backend), first);
        QCOMPARE(synth.render(0.2).total(), 0.0);  // the held note did not survive the close
        // Closing ends the notes but keeps the programs chosen on the channels.
        QCOMPARE(first->program(0), 40);
    }

    void without_soundfont_opening_fails_once_and_notes_are_ignored() {
        QTemporaryDir empty;
        FluidSynthBackend::Options options = testSynthesizerOptions();
        // One place is a folder with no font in it, the other a file that does not exist. Neither
        // may count as a find.
        options.soundFontPlaces = {empty.path(), empty.filePath(QStringLiteral("missing.sf2"))};
        OfflineSynth synth(options);
        QSignalSpy errors(&synth.port, &MidiOutput::ErrorRaised);
        synth.open();
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::OpenFailed));
        const QString text = errors.at(0).at(1).toString();
        QVERIFY2(text.contains(QStringLiteral("no General MIDI SoundFont found: install")),
                 qPrintable(text));
        QCOMPARE(synth.port.PortHandle(), 0);
        synth.send(0x90, 60, 100);
        synth.send(0xC0, 5);
        QCOMPARE(errors.count(), 1);
        // The failed open leaves no engine behind, which is the case ready() checks for.
        QVERIFY(!synthesizerOf(*synth.backend));
    }

    void without_audio_output_opening_fails_once_with_every_reason_data() {
        QTest::addColumn<QStringList>("drivers");
        QTest::addColumn<QString>("tried");  // the end of the report
        // SDL stands in only for a FluidSynth without the others: where they are built in but
        // fail, it is not tried.
        QTest::newRow("JACK built in")
            << QStringList{QStringLiteral("no-such-driver"), QStringLiteral("jack")}
            << QStringLiteral(
                   ": no audio output: tried no-such-driver (not in this FluidSynth "
                   "build), jack (Failed to connect to Jack server)");
        QTest::newRow("nothing built in but SDL")
            << QStringList{QStringLiteral("no-such-driver")}
            << QStringLiteral(
                   ": no audio output: tried no-such-driver (not in this FluidSynth "
                   "build), sdl2 (");
    }
    void without_audio_output_opening_fails_once_with_every_reason() {
        QFETCH(QStringList, drivers);
        QFETCH(QString, tried);
        // Points the JACK client library at a server name that nobody runs, so the connection
        // fails even on a machine where JACK is up. It must be set before the open.
        qputenv("JACK_DEFAULT_SERVER", "velmoro-no-such-server");
        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.audioDrivers.clear();
        for (const QString& driver : drivers) {
            options.audioDrivers.push_back(driver.toStdString());
        }
        // Built by hand, because OfflineSynth turns audio off and the drivers would then not be
        // tried.
        auto devices = std::make_shared<MidiDeviceRegistry>();
        devices->setDefaultOutput(std::make_shared<FluidSynthBackend>(options));
        MidiOutput port(devices);
        QSignalSpy errors(&port, &MidiOutput::ErrorRaised);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
        port.setCommand(MidiOutput::CommandOpen);
        // The variable holds for the whole process. It is cleared before the first check, since a
        // failed check returns from the test at once and would leave it set for later ones.
        qunsetenv("JACK_DEFAULT_SERVER");
        QCOMPARE(errors.count(), 1);
        const QString text = errors.at(0).at(1).toString();
        // SDL's own reason depends on the machine; everything before it does not.
        QVERIFY2(tried.endsWith(QLatin1Char('(')) ? text.contains(tried) : text.endsWith(tried),
                 qPrintable(text));
        port.setStatus(0x90);
        port.setData1(60);
        port.setData2(100);
        port.setCommand(MidiOutput::CommandSend);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(port.PortHandle(), 0);
    }

    void unreadable_soundfont_is_reported_once_by_the_port() {
        QTemporaryDir folder;
        QFile broken(folder.filePath(QStringLiteral("broken.sf2")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The file exists under a fitting name, so the search accepts it and the fault shows only
        // when the font is loaded. That is why the code below is DeviceFailed and not OpenFailed.
        broken.write("RIFF, but no SoundFont at all");
        broken.close();
        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.soundFontPlaces = {folder.path()};
        OfflineSynth synth(options);
        QSignalSpy errors(&synth.port, &MidiOutput::ErrorRaised);
        synth.open();
        QVERIFY(!synth.ready());
        // Several notes, because the failure lasts: the count must stay at one however many are
        // sent to the broken device.
        for (int i = 0; i < 3; ++i) {
            synth.send(0x90, 60, 100);
        }
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::DeviceFailed));
        QVERIFY2(
            errors.at(0).at(1).toString().contains(QStringLiteral("could not load the SoundFont")),
            qPrintable(errors.at(0).at(1).toString()));
    }

    void the_level_follows_the_font_behind_debians_link() {
        QTemporaryDir folder;
        for (const char* name : {"TimGM6mb.sf2", "FluidR3_GM.sf2"}) {
            QFile file(folder.filePath(QString::fromLatin1(name)));
            // Opening for writing creates an empty file, which is enough here: the gain follows
            // from the name of the font and not from its contents.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString link = folder.filePath(QStringLiteral("default-GM.sf2"));
        const QString quiet = folder.filePath(QStringLiteral("TimGM6mb.sf2"));
        const QString loud = folder.filePath(QStringLiteral("FluidR3_GM.sf2"));
        QVERIFY(QFile::link(loud, link));
        QCOMPARE(FluidSynthBackend::gainFor(link), FluidSynthBackend::gainFor(loud));
        QVERIFY(FluidSynthBackend::gainFor(loud) < FluidSynthBackend::gainFor(quiet));
        // Removes the link and not the font it points to. QFile::link does not replace an existing
        // file, so the old link has to go first.
        QFile::remove(link);
        QVERIFY(QFile::link(quiet, link));
        // The same link path now gives another gain, so the level must come from where the link
        // points at the time of the call.
        QCOMPARE(FluidSynthBackend::gainFor(link), FluidSynthBackend::gainFor(quiet));
    }

    // The program's own search, with a font as the system's General MIDI default: the link
    // Debian's alternatives make, in a data folder of the desktop's as /usr/share is one.
    void the_systems_default_font_is_found_and_heard_data() {
        QTest::addColumn<QString>("font");
        QTest::newRow("TimGM6mb") << TestSoundFonts::TimGM6mb;
        QTest::newRow("FluidR3") << TestSoundFonts::FluidR3;
    }
    void the_systems_default_font_is_found_and_heard() {
        QFETCH(QString, font);
        REQUIRE_FONT(font);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("share/sounds/sf2")));
        QVERIFY(
            QFile::link(font, root.filePath(QStringLiteral("share/sounds/sf2/default-GM.sf2"))));
        FluidSynthBackend::Options options;
        {
            const EnvironmentOverride dirs("XDG_DATA_DIRS", root.filePath(QStringLiteral("share")));
            const EnvironmentOverride home("XDG_DATA_HOME", root.filePath(QStringLiteral("home")));
            options.soundFontPlaces = FluidSynthBackend::standardSoundFontPlaces();
        }
        options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
        QCOMPARE(QFileInfo(FluidSynthBackend::findSoundFont(options.soundFontPlaces))
                     .canonicalFilePath(),
                 QFileInfo(font).canonicalFilePath());
        OfflineSynth synth(options);
        synth.open();
        QVERIFY(synth.ready());
        synth.send(0xC0, 0);
        synth.send(0x90, 60, 120);  // "Click Test"
        const double dbfs = 20 * std::log10(synth.peak(1.0));
        QVERIFY2(dbfs >= -20 && dbfs <= -12,
                 qPrintable(QStringLiteral("peak %1 dBFS").arg(dbfs, 0, 'f', 1)));
    }

    void soundfont_search_prefers_general_midi_names() {
        QTemporaryDir folder;
        // The drum font comes first in the alphabet, so a search that took the first file it met
        // would return it.
        for (const char* name : {"aaa-drums.sf2", "FluidR3_GM.sf2"}) {
            QFile file(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(FluidSynthBackend::findSoundFont(
                     {folder.filePath(QStringLiteral("none.sf2")), folder.path()}),
                 folder.filePath(QStringLiteral("FluidR3_GM.sf2")));
        QFile::remove(folder.filePath(QStringLiteral("FluidR3_GM.sf2")));
        // With no General MIDI name left, another font is still better than none.
        QCOMPARE(FluidSynthBackend::findSoundFont({folder.path()}),
                 folder.filePath(QStringLiteral("aaa-drums.sf2")));
    }
};

// Runs the slots under a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(FluidSynthBackendTest)
#include "tst_fluid_synth_backend.moc"
