/*
 * Fills the output port's fields and then its command, one message per function. The fixed-value
 * messages go through send() with time 0; the two test functions set the fields themselves because
 * they pass on text.
 */
#include "channel/OutgoingMessages.h"

#include "message/MidiStatus.h"
#include "port/MidiOutput.h"

namespace {
// The base has its low four bits clear and the channel must be 0 to 15: 0x90 on channel 9 gives
// 0x99, while 16 would run into the next status, 0xA0.
std::int16_t onChannel(std::int16_t base, const ChannelState& state) {
    return static_cast<std::int16_t>(base + state.CurrentChannel);
}

void send(MidiOutput& output, std::int16_t status, std::int16_t data1, std::int16_t data2) {
    output.setStatus(status);
    output.setData1(data1);
    output.setData2(data2);
    output.setTime(0);
    // The command comes last, when all four fields hold the new message.
    output.setCommand(MidiOutput::CommandSend);
}
}  // namespace

// A program change has one data byte, so the second field is just set to 0.
void sendProgramChange(MidiOutput& output, const ChannelState& state) {
    send(output, onChannel(MidiStatus::ProgramChange, state),
         state.ChannelPatch[state.CurrentChannel], 0);
}

void sendPan(MidiOutput& output, const ChannelState& state) {
    send(output, onChannel(MidiStatus::ControlChange, state), MidiController::Pan,
         state.ChannelPan[state.CurrentChannel]);
}

void sendKeyboardNote(MidiOutput& output, const ChannelState& state, std::int16_t note) {
    send(output, onChannel(MidiStatus::NoteOn, state), note, state.CurrentVolume);
}

// Goes to the channel selected now, so a held note must be released before the selection moves.
void sendKeyboardRelease(MidiOutput& output, const ChannelState& state, std::int16_t note) {
    send(output, onChannel(MidiStatus::NoteOn, state), note, 0);
}

void sendNoteRelease(MidiOutput& output, std::int16_t channel, std::int16_t note) {
    send(output, static_cast<std::int16_t>(MidiStatus::NoteOn + channel), note, 0);
}

void sendTestNote(MidiOutput& output, const ChannelState& state, const QString& pitch,
                  const QString& velocity, const QString& time) {
    output.setStatus(onChannel(MidiStatus::NoteOn, state));
    output.setData1(pitch);
    output.setData2(velocity);
    output.setTime(time);
    output.setCommand(MidiOutput::CommandSend);
}

void sendTestRelease(MidiOutput& output, const ChannelState& state, const QString& pitch) {
    output.setStatus(onChannel(MidiStatus::NoteOn, state));
    output.setData1(pitch);
    output.setData2(0);
    output.setTime(0);
    output.setCommand(MidiOutput::CommandSend);
}
