#pragma once

#include "channel/ChannelState.h"

#include <QString>

#include <cstdint>

class MidiOutput;

// Every message the program itself originates, one function per kind. Each sets the four fields
// of the output port on the selected channel and commands the send; nothing else.

/// Program change: the selected channel's stored patch.
void sendProgramChange(MidiOutput& output, const ChannelState& state);
/// Controller 10 with the selected channel's stored pan.
void sendPan(MidiOutput& output, const ChannelState& state);
/// A keyboard note at the volume setting; note is the key index plus the channel's base note.
void sendKeyboardNote(MidiOutput& output, const ChannelState& state, std::int16_t note);
/// Releases a held keyboard note: a note on with velocity 0.
void sendKeyboardRelease(MidiOutput& output, const ChannelState& state, std::int16_t note);
/// Releases a note that thru passed on: a note on with velocity 0 on the channel it came on.
void sendNoteRelease(MidiOutput& output, std::int16_t channel, std::int16_t note);
/// A test note from the texts of the test boxes, which the port reads as whole numbers.
void sendTestNote(MidiOutput& output, const ChannelState& state, const QString& pitch,
                  const QString& velocity, const QString& time);
/// Releases a test note: the typed pitch with velocity 0 and time 0.
void sendTestRelease(MidiOutput& output, const ChannelState& state, const QString& pitch);
