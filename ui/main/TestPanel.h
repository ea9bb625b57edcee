#pragma once

#include "channel/ChannelState.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <vector>

class MidiOutput;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

/// The test panel, the frame Frame2 with its controls: sends one note with a typed pitch, velocity
/// and time on the selected channel, on a click or for as long as a button is held.
class TestPanel : public QObject {
    Q_OBJECT

public:
    /// Builds the frame and its controls inside the window's client area.
    TestPanel(QWidget* client, const ChannelState& state, MidiOutput& output);

    void Command1_Click();
    /// Any pointer button went down on "Mouse Test 1".
    void Test_MouseDown();
    /// A pointer button pressed on "Mouse Test 1" came up.
    void Test_MouseUp();
    void TextTime_Change();
    /// For an output about to close: releases the "Mouse Test 1" notes still held down, as the
    /// button's coming up would (only while "Note off on mouse up" is checked), on the channel
    /// and pitch they sounded with; the button's later coming up then sends nothing.
    void releaseHeldNotes();

    QGroupBox* Frame2;
    std::array<QLabel*, 3> LabelTest{};
    QLineEdit* TextPitch;
    QLineEdit* TextVelocity;
    QLineEdit* TextTime;
    QCheckBox* CheckNoteOff;
    QPushButton* Command1;
    QPushButton* Test;
    QPushButton* Command2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls(QWidget* frame);

    const ChannelState& m_state;
    MidiOutput& m_output;
    struct HeldNote {
        std::int16_t channel;
        std::int16_t pitch;
    };
    std::vector<HeldNote> m_held;  // one per button down on "Mouse Test 1" not yet up
};
