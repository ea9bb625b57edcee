#pragma once

#include <jack/jack.h>

#include <QByteArray>
#include <QString>

/// The JACK server this process's libjack reaches, as the program's words name it: "PipeWire's
/// JACK server" under PipeWire's libjack (pw-jack), "the JACK server" under JACK's own. Header
/// only, so that the synthesizer's plug-in names it as the midi library does.
namespace JackServerWords {
/// Whether this process's libjack is PipeWire's: its server is then PipeWire's graph.
inline bool libraryIsPipeWire() {
    // PipeWire's libjack says so in its version; JACK's own gives only a number.
    return QByteArray(jack_get_version_string()).contains("PipeWire");
}
inline QString name() {
    return libraryIsPipeWire() ? QStringLiteral("PipeWire's JACK server")
                               : QStringLiteral("the JACK server");
}
/// Why a device of the server went: "the JACK server stopped".
inline QString stopped() {
    return name() + QStringLiteral(" stopped");
}
/// Why a request failed when the server did not answer it in time.
inline QString stalled() {
    return name() + QStringLiteral(" does not answer");
}
}  // namespace JackServerWords
