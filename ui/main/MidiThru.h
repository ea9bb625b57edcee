#pragma once

#include "channel/ChannelState.h"
#include "thru/SoundingNotes.h"

#include <QObject>

#include <chrono>

class ChannelControls;
class Keyboard;
class MidiInput;
class MidiOutput;
class PatchComboBox;

/// MIDI thru: passes what the input holds to the output in arrival order, shows the selected
/// channel's notes on the keyboard, drops its control changes and lets its program changes
/// select the patch (whose handling sends them). A system exclusive passes whole.
///
/// Each notice takes a bounded share of the queue; the input port notices again for the rest,
/// so a flood of input leaves painting and the pointer live.
///
/// A device that passes messages on in its own thread decides by the same rules: thru publishes
/// them to the input port whenever the selected channel changes or the patch list gains or loses
/// entries.
///
/// Thru follows the notes it passed on (or the device passed on for it) that still sound on the
/// output, so that none is left sounding when the input they came from goes or the output
/// closes: releaseSoundingNotes() sends their releases once.
class MidiThru : public QObject {
    Q_OBJECT

public:
    /// At most this many messages per notice...
    static constexpr int MessagesPerNotice = 512;
    /// ...and no longer than this, so that a slow output cannot hold the window either.
    static constexpr std::chrono::microseconds TimePerNotice{4000};

    /// Follows the channel that controls select and the patch list they hold.
    MidiThru(MidiInput& input, MidiOutput& output, const ChannelState& state,
             ChannelControls& controls, Keyboard& keyboard, QObject* parent = nullptr);

    /// The MessagesWaiting handler of the input port.
    void MIDIInput1_MessagesWaiting();

    /// Sends a release (a note on with velocity 0) for every note thru passed on that still
    /// sounds on the output, each once, then raises the keys that showed them; nothing else is
    /// sent. For an input that went away and for an output about to close.
    void releaseSoundingNotes();
    /// The notes thru passed on that sound on the output now, as far as the window knows.
    const SoundingNotes& soundingNotes() const { return m_sounding; }

private:
    /// Tells the input port the rules in force (selected channel, patch list filled).
    void publishRules();
    void showPassedNotes();
    void passOn();
    void passOnExclusive();

    MidiInput& m_input;
    MidiOutput& m_output;
    const ChannelState& m_state;
    PatchComboBox& m_patchList;
    Keyboard& m_keyboard;
    SoundingNotes m_sounding;
};
