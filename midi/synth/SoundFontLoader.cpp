/*
 * Carries MIDI messages across the time a SoundFont takes to load. One state, guarded by a mutex,
 * leaves Waiting once, for Ready or Failed, and decides what happens to a message: it is queued,
 * handed to the renderer or refused with the load error. The loading thread replays the queue
 * before it announces Ready, so early messages reach the renderer ahead of later ones.
 */
#include "SoundFontLoader.h"

#include "FluidSynthErrors.h"
#include "FluidSynthRenderer.h"
#include "message/MidiStatus.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <utility>

SoundFontLoader::SoundFontLoader(fluid_synth_t* synth, FluidSynthRenderer& renderer,
                                 bool deferPercussion)
    : m_synth(synth), m_renderer(renderer), m_deferPercussion(deferPercussion) {}

SoundFontLoader::~SoundFontLoader() {
    // Without start() there is no thread to join; destroying a std::thread that is still joinable
    // would end the program.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SoundFontLoader::start(const QString& path, std::function<void()> beforeLoading) {
    // A finished thread stays joinable until it is joined, so a second start() does nothing even
    // after loading has ended or failed.
    if (m_thread.joinable()) {
        return;
    }
    m_thread =
        std::thread([this, file = path.toStdString(), beforeLoading = std::move(beforeLoading)] {
            if (beforeLoading) {
                beforeLoading();
            }
            load(file);
        });
}

void SoundFontLoader::load(const std::string& path) {
    // Until the state turns Ready nobody else calls into the synthesizer but the audio thread,
    // whose rendering takes no lock that loading holds: neither window nor sound waits.
    FluidSynthErrors errors;
    // The last argument tells FluidSynth whether to reassign the channels' presets now; with 0
    // that is left to the renderer's call below.
    const int id = fluid_synth_sfload(m_synth, path.c_str(), m_deferPercussion ? 0 : 1);
    if (id != FLUID_FAILED && m_deferPercussion) {
        m_renderer.choosePresetsDeferringPercussion();
    }
    // Taken only after the slow load, so play() can queue meanwhile, and held through the replay,
    // so no new message overtakes a kept one.
    std::lock_guard lock(m_mutex);
    if (id == FLUID_FAILED) {
        QString reason = errors.lastError();
        m_loadError = QStringLiteral("could not load the SoundFont %1%2")
                          .arg(QString::fromStdString(path),
                               reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        m_pending.clear();
        m_state = State::Failed;
    } else {
        for (const Message& message : m_pending) {
            apply(message);
        }
        m_pending.clear();
        m_state = State::Ready;
        // Stored after the replay; the release pairs with the acquire in isReady(), so a reader
        // that sees true also sees the replay's effects.
        m_ready.store(true, std::memory_order_release);
    }
    m_readyChanged.notify_all();
}

bool SoundFontLoader::waitUntilReady(int timeoutMs) const {
    std::unique_lock lock(m_mutex);
    // The predicate covers a load that ended before the call and spurious wake-ups; a failure also
    // ends the wait early, with false.
    m_readyChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_state != State::Waiting; });
    return m_state == State::Ready;
}

QString SoundFontLoader::loadError() const {
    std::lock_guard lock(m_mutex);
    return m_loadError;
}

bool SoundFontLoader::play(std::span<const std::uint8_t> bytes, QString* error) {
    Message message;
    // At most three bytes are kept: a span of five yields its first three.
    message.size = std::min(bytes.size(), message.bytes.size());
    std::copy_n(bytes.begin(), message.size, message.bytes.begin());
    return playOrKeep(std::move(message), error);
}

bool SoundFontLoader::playExclusive(std::span<const std::uint8_t> bytes, QString* error) {
    Message message;
    // Gives silence() a status to judge, so a kept exclusive is not taken for a note.
    message.bytes[0] = MidiStatus::SystemExclusive;
    message.size = 1;
    message.exclusive.assign(bytes.begin(), bytes.end());
    return playOrKeep(std::move(message), error);
}

bool SoundFontLoader::playOrKeep(Message message, QString* error) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Waiting) {
            m_pending.push_back(std::move(message));
            return true;
        }
        if (m_state == State::Failed) {
            *error = m_loadError;
            return false;
        }
    }
    // Runs without the lock: the state never returns to Waiting, and the replay is over by now.
    apply(message);
    return true;
}

void SoundFontLoader::silence() {
    std::lock_guard lock(m_mutex);
    if (m_state == State::Waiting) {
        // Of a kept program change, note on and note off, only the program change remains.
        std::erase_if(m_pending, [](const Message& message) {
            const std::uint8_t kind = MidiStatus::kindOf(message.bytes[0]);
            return kind == MidiStatus::NoteOff || kind == MidiStatus::NoteOn ||
                   kind == MidiStatus::PolyPressure;
        });
    } else {
        m_renderer.silence();
    }
}

void SoundFontLoader::apply(const Message& message) {
    if (message.exclusive.empty()) {
        m_renderer.play({message.bytes.data(), message.size});
        return;
    }
    m_renderer.playExclusive(message.exclusive);
}
