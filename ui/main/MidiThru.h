#pragma once

#include "ChannelState.h"

#include <QObject>

#include <chrono>

class Keyboard;
class MidiInput;
class MidiOutput;
class PatchComboBox;

/// MIDI thru: passes what the input holds to the output in arrival order, shows the selected
/// channel's notes on the keyboard, drops its control changes and lets its program changes
/// select the patch (whose handling sends them).
///
/// Each notice takes a bounded share of the queue; the input port notices again for the rest,
/// so a flood of input leaves painting and the pointer live.
class MidiThru : public QObject {
    Q_OBJECT

public:
    /// At most this many messages per notice...
    static constexpr int MessagesPerNotice = 512;
    /// ...and no longer than this, so that a slow output cannot hold the window either.
    static constexpr std::chrono::microseconds TimePerNotice{4000};

    MidiThru(MidiInput& input, MidiOutput& output, const ChannelState& state,
             PatchComboBox& patchList, Keyboard& keyboard, QObject* parent = nullptr);

    /// The MessagesWaiting handler of the input port.
    void MIDIInput1_MessagesWaiting();
    /// Tells the input port the rules in force (selected channel, patch list filled), for a
    /// device that passes messages on itself; called whenever they change.
    void publishRules();

private:
    void showPassedNotes();
    void passOn();

    MidiInput& m_input;
    MidiOutput& m_output;
    const ChannelState& m_state;
    PatchComboBox& m_patchList;
    Keyboard& m_keyboard;
};
