#pragma once

#include "SynthesizerEngine.h"

#include <QString>

#include <memory>

/// Loads the built-in synthesizer's plug-in (FluidSynth and everything it pulls in: SDL,
/// PulseAudio, ...) on first use, so that a run which never opens the synthesizer maps none of it.
/// The plug-in stays loaded for the rest of the run once it was.
class SynthesizerPlugin {
public:
    /// Where the program's plug-in is installed: beside the executable's folder, in the relative
    /// place the build gives it, so an installed tree can move as a whole.
    static QString standardPath();

    /// A new engine from the plug-in at path; nullptr with *error saying why when the plug-in is
    /// missing, does not match this program or cannot make one.
    static std::unique_ptr<SynthesizerEngine> create(const QString& path,
                                                     const FluidSynthSettings& settings,
                                                     QString* error);
};
