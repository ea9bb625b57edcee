#include "main/MidiThru.h"

#include "channel/OutgoingMessages.h"
#include "main/ChannelControls.h"
#include "main/Keyboard.h"
#include "main/PatchComboBox.h"
#include "message/MidiStatus.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "thru/ThruRules.h"

#include <QAbstractItemModel>

#include <vector>

MidiThru::MidiThru(MidiInput& input, MidiOutput& output, const ChannelState& state,
                   ChannelControls& controls, Keyboard& keyboard, QObject* parent)
    : QObject(parent),
      m_input(input),
      m_output(output),
      m_state(state),
      m_patchList(*controls.ComboPatch),
      m_keyboard(keyboard) {
    connect(&controls, &ChannelControls::channelSelected, this, &MidiThru::publishRules);
    // Program changes go through the list once it has entries to select.
    const QAbstractItemModel* patches = m_patchList.model();
    connect(patches, &QAbstractItemModel::rowsInserted, this, &MidiThru::publishRules);
    connect(patches, &QAbstractItemModel::rowsRemoved, this, &MidiThru::publishRules);
    connect(patches, &QAbstractItemModel::modelReset, this, &MidiThru::publishRules);
    publishRules();
}

void MidiThru::MIDIInput1_MessagesWaiting() {
    const auto deadline = std::chrono::steady_clock::now() + TimePerNotice;
    showPassedNotes();
    for (int taken = 0; m_input.QueuedCount() > 0 && taken < MessagesPerNotice; ++taken) {
        // Notes the device passed on came before the message now at the head of the queue (it
        // holds back what comes after a message the window sends itself): shown first.
        if (m_input.passedNotesWaiting()) {
            showPassedNotes();
        }
        passOn();
        if (std::chrono::steady_clock::now() >= deadline) {
            break;  // the port notices again for what is left
        }
    }
}

void MidiThru::publishRules() {
    ThruRules rules;
    rules.enabled = true;
    rules.channel = static_cast<std::uint8_t>(m_state.CurrentChannel);
    rules.patchListFilled = m_patchList.count() > 0;
    m_input.publishThruRules(rules);
}

// The notes the device passed on itself since the last look, by the channel selected now, as
// the handling of each of them here would have shown them.
void MidiThru::showPassedNotes() {
    m_input.takePassedNotes([this](std::int16_t channel, int note, bool down) {
        m_sounding.noteState(static_cast<std::size_t>(channel), static_cast<std::size_t>(note),
                             down);
        if (channel == m_state.CurrentChannel) {
            m_keyboard.showNote(note, down);
        }
    });
}

void MidiThru::releaseSoundingNotes() {
    showPassedNotes();  // what the device passed on last counts too
    const std::int16_t shownChannel = m_state.CurrentChannel;
    std::vector<std::int16_t> shownNotes;
    m_sounding.releaseAll([&](std::int16_t channel, std::int16_t note) {
        sendNoteRelease(m_output, channel, note);
        if (channel == shownChannel) {
            shownNotes.push_back(note);
        }
    });
    // The keys go up once their notes are released.
    for (const std::int16_t note : shownNotes) {
        m_keyboard.showNote(note, false);
    }
}

// One message, the oldest, from the input fields to the output, then dropped from the queue.
// A message the device already passed on (or dropped) by the same rules is only shown.
void MidiThru::passOn() {
    if (m_input.IsExclusive()) {
        passOnExclusive();
        return;
    }
    const std::int16_t s = m_input.Status();
    const std::int16_t d1 = m_input.Data1();
    const std::int16_t d2 = m_input.Data2();
    const bool routed = m_input.Routed();
    // Time is left as it stands: the last value the program sent with.
    m_output.setStatus(s);
    m_output.setData1(d1);
    m_output.setData2(d2);

    const std::int16_t c = m_state.CurrentChannel;
    if (s == MidiStatus::NoteOn + c) {
        m_keyboard.showNote(d1, d2 > 0);
    } else if (s == MidiStatus::NoteOff + c) {
        m_keyboard.showNote(d1, false);
    }
    // A routed message had the rules applied by the device as they stood when it came; the
    // channel may have changed since, and nothing of it is sent again.
    const auto action = thruAction(static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(c),
                                   m_patchList.count() > 0);
    if (!routed && action == ThruAction::SelectPatch) {
        // The patch handling runs once, also for the entry already shown, and sends it: the
        // program change is not lost.
        m_patchList.select(m_output.Data1(), PatchComboBox::IfAlreadySelected::Click);
    } else if (!routed && action == ThruAction::PassOn) {
        m_output.setCommand(MidiOutput::CommandSend);
        if (m_output.PortHandle() >= 1) {
            m_sounding.sent(static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(d1),
                            static_cast<std::uint8_t>(d2));
        }
    }
    m_input.setCommand(MidiInput::CommandDrop);
}

// A system exclusive goes to the output whole, in its place among the messages, and touches
// neither the output's fields, nor the keys, nor the channel state. One larger than the output
// takes is dropped and counted with the input's malformed events.
void MidiThru::passOnExclusive() {
    if (!m_input.Routed() && !m_output.sendExclusive(m_input.Exclusive())) {
        m_input.countExclusiveTooLarge();
    }
    m_input.setCommand(MidiInput::CommandDrop);
}
