#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fluidsynth/types.h>

class FluidSynthRenderer;

/// Loads the synthesizer's SoundFont on a thread of its own, and keeps the messages that arrive
/// before it is ready, to play them in order as soon as it is: a program change or a pan sent at
/// start-up is not lost and no caller waits for the file.
class SoundFontLoader {
public:
    /// deferPercussion: the percussion channels choose their kit at their first note.
    SoundFontLoader(fluid_synth_t* synth, FluidSynthRenderer& renderer, bool deferPercussion);
    /// Waits for the loading thread.
    ~SoundFontLoader();
    SoundFontLoader(const SoundFontLoader&) = delete;
    SoundFontLoader& operator=(const SoundFontLoader&) = delete;

    /// Starts loading path once; beforeLoading (may be empty) runs first on that thread.
    void start(const QString& path, std::function<void()> beforeLoading);
    /// Real-time safe.
    bool isReady() const noexcept { return m_ready.load(std::memory_order_acquire); }
    bool waitUntilReady(int timeoutMs) const;
    QString loadError() const;

    /// Plays one short message, or keeps it until the font is ready; false, with *error set,
    /// once the font could not be loaded.
    bool play(std::span<const std::uint8_t> bytes, QString* error);
    /// As play(), for one whole system exclusive (F0 … F7).
    bool playExclusive(std::span<const std::uint8_t> bytes, QString* error);
    /// Releases every sounding note; notes still kept for a font that loads are dropped, so
    /// that they do not sound on the next opening.
    void silence();

private:
    struct Message {
        std::array<std::uint8_t, 3> bytes{};
        std::size_t size = 0;
        std::vector<std::uint8_t> exclusive;  ///< a system exclusive, F0 to F7, instead
    };
    bool playOrKeep(Message message, QString* error);
    void apply(const Message& message);
    void load(const std::string& path);

    fluid_synth_t* const m_synth;
    FluidSynthRenderer& m_renderer;
    const bool m_deferPercussion;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_readyChanged;
    enum class State { Waiting, Ready, Failed } m_state = State::Waiting;  // guarded by m_mutex
    std::vector<Message> m_pending;                                        // guarded by m_mutex
    QString m_loadError;                                                   // guarded by m_mutex
    std::atomic<bool> m_ready{false};  // m_state is Ready: read without the lock
};
