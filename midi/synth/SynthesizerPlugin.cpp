/*
 * Opens the plug-in library, checks its ABI number, then has its factory build the engine. The
 * number comes first because both sides must share one layout of SynthesizerEngine and
 * FluidSynthSettings before either crosses the boundary. Each failure gives nullptr with a reason
 * in *error, which must point to a string.
 */
#include "SynthesizerPlugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

QString SynthesizerPlugin::standardPath() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(VELMORO_SYNTH_PLUGIN_FROM_BINDIR));
}

std::unique_ptr<SynthesizerEngine> SynthesizerPlugin::create(const QString& path,
                                                             const FluidSynthSettings& settings,
                                                             QString* error) {
    // Never unloaded: the engine's threads and FluidSynth's drivers run code of it until exit.
    QLibrary library(path);
    if (!library.load()) {
        *error = QStringLiteral("its plug-in could not be loaded (%1)").arg(library.errorString());
        return nullptr;
    }
    const auto version = reinterpret_cast<SynthesizerPluginAbi::VersionFunction>(
        library.resolve(SynthesizerPluginAbi::VersionSymbol));
    const auto createEngine = reinterpret_cast<SynthesizerPluginAbi::CreateFunction>(
        library.resolve(SynthesizerPluginAbi::CreateSymbol));
    // The null tests run first, so version() is called only when both symbols resolved.
    if (!version || !createEngine || version() != SynthesizerPluginAbi::Version) {
        *error = QStringLiteral("its plug-in %1 does not belong to this version of the program")
                     .arg(path);
        return nullptr;
    }
    QString reason;
    // Owned from here on; deletion goes through the engine's virtual destructor.
    std::unique_ptr<SynthesizerEngine> engine(createEngine(&settings, &reason));
    if (!engine) {
        *error = QStringLiteral("FluidSynth could not start: ") + reason;
    }
    return engine;
}
