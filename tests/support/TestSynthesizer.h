#pragma once

#include "synth/FluidSynthBackend.h"

/// The built-in synthesizer's options for tests: the plug-in this build made (a test program is
/// not where the installed program looks for it).
inline FluidSynthBackend::Options testSynthesizerOptions() {
    FluidSynthBackend::Options options;
    options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
    return options;
}
