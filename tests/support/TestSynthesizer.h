#pragma once

#include "synth/FluidSynthBackend.h"

#include <QFileInfo>
#include <QString>

/// The General MIDI fonts the test bed installs, by path: a test that judges sound names the one
/// it measures, so that what it asserts does not change with the machine's default font.
namespace TestSoundFonts {
/// timgm6mb-soundfont: small, mono samples; what the program's own installation brings.
inline const QString TimGM6mb = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
/// fluid-soundfont-gm: large, with stereo samples (its piano is a stereo pair).
inline const QString FluidR3 = QStringLiteral("/usr/share/sounds/sf2/FluidR3_GM.sf2");

inline bool installed(const QString& font) {
    return QFileInfo(font).isFile();
}
}  // namespace TestSoundFonts

/// The built-in synthesizer's options for tests: the plug-in this build made (a test program is
/// not where the installed program looks for it) and the one font named.
inline FluidSynthBackend::Options testSynthesizerOptions(
    const QString& font = TestSoundFonts::TimGM6mb) {
    FluidSynthBackend::Options options;
    options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
    options.soundFontPlaces = {font};
    return options;
}
