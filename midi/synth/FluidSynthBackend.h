#pragma once

#include "SynthesizerEngine.h"
#include "SynthesizerHost.h"
#include "backends/MidiBackend.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The built-in General MIDI synthesizer as an output device. The synthesizer is made (and its
/// plug-in loaded) when the device is first opened, so choosing another device costs nothing, and
/// it is kept (silent) between a close and the next open, so reopening neither reloads nor waits.
class FluidSynthBackend : public MidiBackend {
public:
    struct Options {
        /// Without audio the synthesizer only renders when render() is called on it.
        bool audio = true;
        /// With audio, tried first: a server that renders the synthesizer in its own cycle.
        std::shared_ptr<SynthesizerHost> host;
        /// Tried in order until one opens.
        std::vector<std::string> audioDrivers{"pipewire", "pulseaudio", "alsa", "jack"};
        /// Tried only where FluidSynth was built with none of audioDrivers.
        std::vector<std::string> fallbackAudioDrivers{"sdl2"};
        /// SoundFont files and folders, searched in order.
        std::vector<QString> soundFontPlaces = standardSoundFontPlaces();
        FluidSynthSettings settings;
        /// Runs on the loading thread before the SoundFont is read.
        std::function<void()> beforeLoading;
        /// The synthesizer's plug-in; empty for the one installed with the program.
        QString plugin;
    };

    /// Debian's GM alternative and the usual GM fonts in each of the system's data folders, then
    /// their soundfonts folders, then the user's.
    static std::vector<QString> standardSoundFontPlaces();
    /// The first SoundFont among the places: a file as given, or in a folder a known General MIDI
    /// font first and else its first .sf2/.sf3 file. Empty when there is none.
    static QString findSoundFont(const std::vector<QString>& places);
    /// The output level for a SoundFont file: one piano note at velocity 120 peaks near -16 dBFS
    /// with the General MIDI fonts we know, and ten notes at velocity 127 stay below full scale.
    static double gainFor(const QString& soundFont);

    FluidSynthBackend();
    explicit FluidSynthBackend(Options options);
    ~FluidSynthBackend() override;

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override { return {}; }
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice&, MidiInputSink*,
                                                   QString* error) override;

private:
    friend struct FluidSynthBackendProbe;  // what the tests render with, from the testing library

    /// Starts the synthesizer's own drivers, those the host does not bar, in their order.
    bool startOwnAudio(QString* error);

    Options m_options;
    std::shared_ptr<SynthesizerEngine> m_engine;  // made by the first open that finds a SoundFont
    QString m_soundFont;
};
