#pragma once

#include <QString>

#include <array>
#include <string_view>

/// What choosing an entry of the Help menu does.
enum class HelpAction { OpenManual, OpenAddress, Separator, ShowAbout };

struct HelpEntry {
    HelpAction action;
    std::string_view caption;
    std::string_view target;  ///< the address an OpenAddress entry opens
};

/// The Help menu, MnuHHelp(0) to MnuHHelp(8). Every address is a public reference page or one
/// under a reserved example domain; the manual is the local page installed with the program.
inline constexpr std::array<HelpEntry, 9> HelpEntries{{
    {HelpAction::OpenManual, "Online &Help...", {}},
    {HelpAction::OpenAddress, "Other &Software...", "https://packages.debian.org/stable/sound/"},
    {HelpAction::Separator, "-", {}},
    {HelpAction::OpenAddress, "&General MIDI...", "https://en.wikipedia.org/wiki/General_MIDI"},
    {HelpAction::OpenAddress, "MIDI &Reference...", "https://www.midi.org/specifications"},
    {HelpAction::OpenAddress, "&FluidSynth...", "https://www.fluidsynth.org/"},
    {HelpAction::Separator, "-", {}},
    {HelpAction::OpenAddress, "&Email...", "mailto:velmoro@example.org"},
    {HelpAction::ShowAbout, "&About...", {}},
}};

/// Where the manual is for a program whose executable lies in applicationDir: share/doc/velmoro
/// under the same prefix, where it is installed and where the build tree keeps a copy.
QString manualPath(const QString& applicationDir);

/// The manual of the running program as a file:// address.
QString manualAddress();
