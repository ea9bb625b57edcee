#include "FluidSynthBackend.h"

#include "SynthesizerPlugin.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>

namespace {

class FluidSynthConnection : public MidiOutputConnection {
public:
    explicit FluidSynthConnection(std::shared_ptr<SynthesizerEngine> engine)
        : m_engine(std::move(engine)) {
        m_engine->setAudioLost([this](const QString& reason) {
            std::lock_guard lock(m_mutex);
            m_lost = reason;
            if (m_sink) {
                m_sink->failed(reason);
            }
        });
    }
    ~FluidSynthConnection() override {
        m_engine->stopAudio();
        m_engine->setAudioLost({});
    }
    FluidSynthConnection(const FluidSynthConnection&) = delete;
    FluidSynthConnection& operator=(const FluidSynthConnection&) = delete;

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        return !lost(error) && m_engine->play(bytes, error);
    }
    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        return !lost(error) && m_engine->playExclusive(bytes, error);
    }
    void setSink(MidiOutputSink* sink) override {
        std::lock_guard lock(m_mutex);
        m_sink = sink;
        if (m_sink && !m_lost.isEmpty()) {
            m_sink->failed(m_lost);  // it went while opening
        }
    }

private:
    // Nothing is heard once the sound's way is lost: a send says so rather than succeed.
    bool lost(QString* error) {
        std::lock_guard lock(m_mutex);
        if (m_lost.isEmpty()) {
            return false;
        }
        *error = m_lost;
        return true;
    }

    std::shared_ptr<SynthesizerEngine> m_engine;
    std::mutex m_mutex;                // the audio driver's thread reports while the window sends
    MidiOutputSink* m_sink = nullptr;  // guarded by m_mutex
    QString m_lost;                    // guarded by m_mutex
};

// Names under which General MIDI fonts are installed, best first.
const QStringList KnownGeneralMidiFonts{
    QStringLiteral("default-GM.sf2"), QStringLiteral("default.sf2"),
    QStringLiteral("FluidR3_GM.sf2"), QStringLiteral("FluidR3_GM.sf3"),
    QStringLiteral("TimGM6mb.sf2"),   QStringLiteral("GeneralUser GS.sf2"),
};

// Output levels of the General MIDI fonts we know, measured offline with bench/synth: at these,
// one piano note at velocity 120 peaks at -16.6 (TimGM6mb) and -15.8 dBFS (FluidR3), and the
// loudest ten-note chord at velocity 127 at -2.3 and -2.5 dBFS.
struct FontLevel {
    QLatin1StringView file;
    double gain;
};
constexpr FontLevel KnownFontLevels[] = {
    {QLatin1StringView("TimGM6mb.sf2"), 0.8},
    {QLatin1StringView("FluidR3_GM.sf2"), 0.5},
    {QLatin1StringView("FluidR3_GM.sf3"), 0.5},
};
// Any other font: between the two, so a loud one does not clip nor a quiet one go unheard.
constexpr double OtherFontGain = 0.6;

// Above this a SoundFont's samples are read as its presets are chosen rather than all at once:
// FluidR3 (148 MB) then takes about 20 MB for the piano and the drums chosen at start-up. A
// smaller one (TimGM6mb, 6 MB) is read whole, so that no program change reads the file.
constexpr qint64 LargeSoundFontBytes = qint64{16} * 1024 * 1024;

bool loadSamplesOnUse(const QString& soundFont) {
    const QFileInfo info(soundFont);
    // A compressed font takes about ten times its file once decoded.
    return info.size() > LargeSoundFontBytes ||
           info.suffix().compare(QLatin1StringView("sf3"), Qt::CaseInsensitive) == 0;
}

}  // namespace

double FluidSynthBackend::gainFor(const QString& soundFont) {
    // Debian's default-GM.sf2 is a link to the font the alternatives chose.
    const QFileInfo info(soundFont);
    // Resolves links, so a default-GM.sf2 that points to TimGM6mb.sf2 gets 0.8 rather than the
    // general 0.6. A path that does not exist resolves to an empty name, matches nothing and also
    // gets 0.6.
    const QString file = QFileInfo(info.canonicalFilePath()).fileName();
    for (const FontLevel& level : KnownFontLevels) {
        if (file == level.file) {
            return level.gain;
        }
    }
    return OtherFontGain;
}

std::vector<QString> FluidSynthBackend::standardSoundFontPlaces() {
    // The system's data folders as the desktop names them (XDG_DATA_DIRS; /usr/local/share and
    // /usr/share by default), where Debian keeps its GM alternative; the user's own folder last.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QStringList system = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    system.removeAll(home);
    std::vector<QString> places;
    for (const QString& data : system) {
        for (const char* font : {"sounds/sf2/default-GM.sf2", "sounds/sf2/FluidR3_GM.sf2",
                                 "sounds/sf2/TimGM6mb.sf2", "sounds/sf3/default-GM.sf3"}) {
            places.push_back(data + QLatin1Char('/') + QLatin1StringView(font));
        }
    }
    for (const QString& data : system) {
        places.push_back(data + QStringLiteral("/soundfonts"));
    }
    if (!home.isEmpty()) {
        places.push_back(home + QStringLiteral("/soundfonts"));
    }
    return places;
}

// The order of places outranks the order of font names: any font in an earlier folder wins over
// default-GM.sf2 in a later one.
QString FluidSynthBackend::findSoundFont(const std::vector<QString>& places) {
    for (const QString& place : places) {
        const QFileInfo info(place);
        if (info.isFile() && info.isReadable()) {
            return info.absoluteFilePath();
        }
        // Missing places and unreadable files both end up here and are skipped.
        if (!info.isDir()) {
            continue;
        }
        const QDir folder(place);
        for (const QString& name : KnownGeneralMidiFonts) {
            const QFileInfo font(folder.filePath(name));
            if (font.isFile() && font.isReadable()) {
                return font.absoluteFilePath();
            }
        }
        // Sorted by name, so the same folder content gives the same font on each run.
        const QFileInfoList fonts =
            folder.entryInfoList({QStringLiteral("*.sf2"), QStringLiteral("*.sf3")},
                                 QDir::Files | QDir::Readable, QDir::Name);
        if (!fonts.isEmpty()) {
            return fonts.front().absoluteFilePath();
        }
    }
    return {};
}

FluidSynthBackend::FluidSynthBackend() : FluidSynthBackend(Options{}) {}

FluidSynthBackend::FluidSynthBackend(Options options) : m_options(std::move(options)) {}

FluidSynthBackend::~FluidSynthBackend() = default;

std::vector<MidiDevice> FluidSynthBackend::outputDevices() {
    // Listed whether or not a SoundFont is installed; a missing one shows only when the device is
    // opened.
    return {{QStringLiteral("Built-in synthesizer"), QByteArrayLiteral("fluidsynth")}};
}

std::unique_ptr<MidiOutputConnection> FluidSynthBackend::openOutput(const MidiDevice&,
                                                                    QString* error) {
    const bool made = !m_engine;
    if (made) {
        m_soundFont = findSoundFont(m_options.soundFontPlaces);
        if (m_soundFont.isEmpty()) {
            *error = QStringLiteral(
                "no General MIDI SoundFont found: install the package timgm6mb-soundfont (or "
                "fluid-soundfont-gm), or put a .sf2 file in ~/.local/share/soundfonts");
            return nullptr;
        }
        FluidSynthSettings settings = m_options.settings;
        if (settings.gain <= 0) {
            settings.gain = gainFor(m_soundFont);
        }
        settings.loadSamplesOnUse = settings.loadSamplesOnUse || loadSamplesOnUse(m_soundFont);
        m_engine = SynthesizerPlugin::create(
            m_options.plugin.isEmpty() ? SynthesizerPlugin::standardPath() : m_options.plugin,
            settings, error);
        if (!m_engine) {
            return nullptr;
        }
    }
    if (m_options.audio && m_options.host) {
        // Without the server now (it stopped), the synthesizer's own drivers carry the sound.
        QString reason;
        if (auto connection = m_options.host->openSynthesizer(m_engine, &reason)) {
            m_engine->startLoading(m_soundFont, m_options.beforeLoading);
            return connection;
        }
    }
    if (m_options.audio && !startOwnAudio(error)) {
        if (made) {
            m_engine.reset();  // a later open tries again from the start
        }
        return nullptr;
    }
    m_engine->startLoading(m_soundFont, m_options.beforeLoading);
    return std::make_unique<FluidSynthConnection>(m_engine);
}

bool FluidSynthBackend::startOwnAudio(QString* error) {
    // A driver of a server that does not answer is not tried: its client would wait for it,
    // and the window with it.
    std::vector<std::string> drivers;
    QStringList barred;
    for (const std::string& driver : m_options.audioDrivers) {
        const QString why = m_options.host ? m_options.host->driverBarred(driver) : QString();
        if (why.isEmpty()) {
            drivers.push_back(driver);
        } else {
            barred << QStringLiteral("%1 (%2)").arg(QString::fromStdString(driver), why);
        }
    }
    if (m_engine->startAudio(drivers, m_options.fallbackAudioDrivers, error)) {
        return true;
    }
    if (!barred.isEmpty()) {
        const bool first = error->endsWith(QLatin1Char(' '));  // nothing was tried before them
        *error += (first ? QString() : QStringLiteral(", ")) + barred.join(QStringLiteral(", "));
    }
    return false;
}

std::unique_ptr<MidiInputConnection> FluidSynthBackend::openInput(const MidiDevice&, MidiInputSink*,
                                                                  QString* error) {
    *error = QStringLiteral("it has no input");
    return nullptr;
}
