#pragma once

#include "channel/ChannelState.h"

#include <QObject>

class MidiOutput;
class PatchComboBox;
class QGroupBox;
class QLabel;
class QWidget;
class ScrollBar;

/// The top frame, Frame1, with its controls: channel, volume, octave, patch and pan. They edit the
/// channel state and send program changes and pan messages.
class ChannelControls : public QObject {
    Q_OBJECT

public:
    /// Builds the frame and its controls inside the window's client area.
    ChannelControls(QWidget* client, ChannelState& state, MidiOutput& output);

    /// Puts the patch names into ComboPatch without running the patch handling; the caller then
    /// selects the first entry, which sends its program change once.
    void fillPatchList();

    /// Sends the selected channel's stored patch and stored pan, writing nothing to the tables:
    /// for an output just opened on a device, so that what it plays matches the window.
    void sendChannelState();

    void ScrollMIDIChannel_Change();
    void ScrollMIDIChannel_Scroll();
    void ScrollVolume_Change();
    void ScrollVolume_Scroll();
    void ScrollOctave_Change();
    void ScrollOctave_Scroll();
    void ScrollPan_Change();
    void ScrollPan_Scroll();
    void ComboPatch_Click();

    QGroupBox* Frame1;
    QLabel* Label1;
    QLabel* MidiChannelOutLabel;
    ScrollBar* ScrollMIDIChannel;
    QLabel* Label2;
    QLabel* LabelVolume;
    ScrollBar* ScrollVolume;
    QLabel* Label3;
    QLabel* LabelOctave;
    ScrollBar* ScrollOctave;
    QLabel* Label4;
    PatchComboBox* ComboPatch;
    QLabel* Label5;
    ScrollBar* ScrollPan;

signals:
    /// The channel handling has run: CurrentChannel holds the channel now selected.
    void channelSelected();
    /// The octave handling has run: the selected channel's base note may have changed.
    void octaveSet();

private:
    void createControls(QWidget* frame);
    void channelHandling(int v);
    void volumeHandling(int v);
    void octaveHandling(int v);
    void panHandling(int v);

    ChannelState& m_state;
    MidiOutput& m_output;
};
