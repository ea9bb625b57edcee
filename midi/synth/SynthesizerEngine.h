#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

/// How the built-in synthesizer is set up.
struct FluidSynthSettings {
    int sampleRate = 48000;
    /// Two periods of 256 frames keep a key within about 10 ms of its sound at 48 kHz.
    int periodSize = 256;
    int periods = 2;
    /// Output level; 0 for the level FluidSynthBackend::gainFor gives the SoundFont. FluidSynth's
    /// own 0.2 leaves room for a whole orchestra and makes one piano note at velocity 120 peak
    /// near -29 dBFS, too quiet to be sure it is heard.
    double gain = 0;
    /// Name of its JACK client when JACK carries its audio; distinct from the MIDI clients.
    QString jackClientName = QStringLiteral("Velmoro synthesizer");
    /// Reads a preset's samples only when a channel first selects it (and lets them go when no
    /// channel has it any more), so that a large SoundFont costs what it plays. The program
    /// change that selects a preset not read yet then reads it, in the thread that plays it.
    /// FluidSynthBackend sets it for a large font.
    bool loadSamplesOnUse = false;
};

/// One short message for SynthesizerEngine::renderCycle, at its frame in the cycle.
struct SynthesizerEvent {
    std::uint32_t frame = 0;
    std::uint8_t size = 0;
    std::array<std::uint8_t, 3> bytes{};
    /// Not null: a whole system exclusive (F0 … F7) of exclusiveSize bytes instead, which stay
    /// where they are until renderCycle returns.
    const std::uint8_t* exclusive = nullptr;
    std::uint32_t exclusiveSize = 0;
};

/// One General MIDI synthesizer: plays short and system exclusive messages, loads its SoundFont on
/// a thread of its own and sends its sound to an audio driver or, without one, to whoever calls
/// render() or, from an audio server's own cycle, renderCycle().
///
/// Messages that arrive before the SoundFont is ready are kept and played in order as soon as it
/// is, so a program change or a pan sent at start-up is not lost and no caller waits for the file.
///
/// The implementation lives in a plug-in that is loaded when the synthesizer is first opened
/// (SynthesizerPlugin), so that a run that never uses it maps none of its libraries.
class SynthesizerEngine {
public:
    virtual ~SynthesizerEngine() = default;

    /// Tries the drivers in order until one opens; the fallbacks only when none of the drivers
    /// is in this build. On failure *error says why each one did not.
    virtual bool startAudio(const std::vector<std::string>& drivers,
                            const std::vector<std::string>& fallbacks, QString* error) = 0;
    /// Releases every sounding note and stops the audio driver; the synthesizer stays loaded.
    virtual void stopAudio() = 0;
    /// The driver that carries the sound, or empty.
    virtual QString audioDriver() const = 0;
    /// Calls lost once, from a thread of the audio driver's (never a real-time one, never the
    /// window's), when the driver can no longer play: its server stopped ("PipeWire's sound
    /// service stopped") or its device failed. A loss before it is set is said when it is set.
    /// Empty to stop; once that returns, no call is in flight.
    virtual void setAudioLost(std::function<void(const QString& reason)> lost) = 0;

    /// Starts loading the SoundFont file; beforeLoading (may be empty) runs first on that thread.
    virtual void startLoading(const QString& path, std::function<void()> beforeLoading) = 0;
    /// Whether the SoundFont is loaded and every message kept until then has been played.
    /// Real-time safe.
    virtual bool isReady() const noexcept = 0;
    /// Waits at most timeoutMs for the SoundFont; true once it is ready.
    virtual bool waitUntilReady(int timeoutMs) const = 0;
    /// Why loading failed, or empty.
    virtual QString loadError() const = 0;

    /// Plays one short message, or keeps it until the SoundFont is ready. False, with *error set,
    /// once the SoundFont could not be loaded.
    virtual bool play(std::span<const std::uint8_t> bytes, QString* error) = 0;
    /// As play(), for one whole system exclusive (F0 … F7): a General MIDI reset resets it.
    virtual bool playExclusive(std::span<const std::uint8_t> bytes, QString* error) = 0;

    /// Renders the next frames into two channel buffers; for use without an audio driver.
    virtual void render(float* left, float* right, int frames) = 0;
    /// Renders one cycle of an audio server into two channel buffers, playing the events (in
    /// frame order) as it goes: each one before the synthesizer's block of 64 frames that holds
    /// its frame, since the synthesizer starts what it is told at a block's start. Real-time
    /// safe: no allocation and no wait, so long as nothing else calls into the synthesizer.
    /// Until isReady() it renders silence, plays nothing and returns false.
    virtual bool renderCycle(std::span<const SynthesizerEvent> events, float* left, float* right,
                             int frames) noexcept = 0;
    /// The program (GM patch number) the channel plays, or -1 when it has no preset.
    virtual int program(int channel) const = 0;
    virtual double sampleRate() const = 0;
};

/// What the plug-in exports, by these names, with C linkage.
namespace SynthesizerPluginAbi {
/// Changes whenever SynthesizerEngine or FluidSynthSettings change, so a stale plug-in is refused.
///
/// Why a plug-in at all: a run that never opens the synthesizer then loads neither FluidSynth nor
/// the 37 libraries it brings. Measured on the optimised build with JACK running (December 2026):
/// loading the plug-in takes a median 4.9 to 10.7 ms (bench/startup/plugin_load, six runs of 40
/// loads in fresh processes), and the program with it preloaded maps its first window 7.9 and
/// 12.5 ms later, 72.1 against 64.2 and 91.6 against 79.1 ms, with 2.6 to 2.7 MB more private
/// memory (startup --preload, 30 and 25 interleaved runs). That pays for the plug-in; fold it
/// back into the program once the saving falls to a millisecond or two.
constexpr int Version = 6;
constexpr const char* VersionSymbol = "velmoro_synthesizer_abi";
constexpr const char* CreateSymbol = "velmoro_create_synthesizer";
using VersionFunction = int (*)();
/// A new engine the caller owns, or nullptr (with *error set) when it could not be made.
using CreateFunction = SynthesizerEngine* (*)(const FluidSynthSettings* settings, QString* error);
}  // namespace SynthesizerPluginAbi
