/*
 * Builds the frame of test controls and turns its buttons into note messages on the channel
 * selected at that moment. The constructor creates the controls before wiring them, since the
 * handlers use their pointers. A click on Command1 sends one note from the three text boxes. Test
 * instead goes through the event filter, so a press sends the note and the button's coming up may
 * send its release. Both sides share m_held, which gains an entry per press and loses one per
 * release, and which releaseHeldNotes empties ahead of time.
 */
#include "main/TestPanel.h"

#include "FormMetrics.h"
#include "channel/OutgoingMessages.h"
#include "main/WrappingCheckBox.h"
#include "message/ShortMessage.h"
#include "port/MidiOutput.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
constexpr TwipsGeometry Frame2Geometry{30, 1110, 2340, 1830};  // inside the window's client area
// Inside the frame, in twips.
constexpr TwipsGeometry LabelTest0Geometry{90, 270, 435, 195};
constexpr TwipsGeometry TextPitchGeometry{525, 240, 465, 315};
constexpr TwipsGeometry LabelTest1Geometry{1125, 285, 645, 195};
constexpr TwipsGeometry TextVelocityGeometry{1770, 240, 465, 315};
constexpr TwipsGeometry LabelTest2Geometry{75, 600, 420, 195};
constexpr TwipsGeometry TextTimeGeometry{525, 570, 465, 315};
constexpr TwipsGeometry CheckNoteOffGeometry{1140, 585, 1095, 450};
constexpr TwipsGeometry Command1Geometry{60, 1050, 945, 330};
constexpr TwipsGeometry TestGeometry{1020, 1050, 1200, 330};
constexpr TwipsGeometry Command2Geometry{435, 1395, 1200, 330};

QLineEdit* textBox(QWidget* frame, const char* name, const char* text, const TwipsGeometry& g) {
    return place(new QLineEdit(QString::fromLatin1(text), frame), name, g);
}

QPushButton* button(QWidget* frame, const char* name, const char* text, const TwipsGeometry& g) {
    auto* result = place(new QPushButton(QString::fromLatin1(text), frame), name, g);
    // In a dialog, an auto-default button would be clicked by Enter typed in one of the text
    // boxes.
    result->setAutoDefault(false);
    return result;
}
}  // namespace

// The state and output are kept by reference, so both must outlive the panel, which the client
// widget owns as its QObject parent.
TestPanel::TestPanel(QWidget* client, const ChannelState& state, MidiOutput& output)
    : QObject(client), m_state(state), m_output(output) {
    Frame2 = place(new QGroupBox(QStringLiteral("MIDI Test"), client), "Frame2", Frame2Geometry);
    createControls(Frame2);
    connect(Command1, &QPushButton::clicked, this, &TestPanel::Command1_Click);
    connect(TextTime, &QLineEdit::textChanged, this, &TestPanel::TextTime_Change);
    // A filter is used because clicked comes only after the left button is up again, while this
    // test needs press and release separately, for any pointer button.
    Test->installEventFilter(this);
}

void TestPanel::createControls(QWidget* frame) {
    LabelTest[0] =
        place(new QLabel(QStringLiteral("Pitch"), frame), "LabelTest(0)", LabelTest0Geometry);
    TextPitch = textBox(frame, "TextPitch", "60", TextPitchGeometry);
    LabelTest[1] =
        place(new QLabel(QStringLiteral("Velocity"), frame), "LabelTest(1)", LabelTest1Geometry);
    TextVelocity = textBox(frame, "TextVelocity", "120", TextVelocityGeometry);
    LabelTest[2] =
        place(new QLabel(QStringLiteral("Time"), frame), "LabelTest(2)", LabelTest2Geometry);
    TextTime = textBox(frame, "TextTime", "0", TextTimeGeometry);
    CheckNoteOff = place(new WrappingCheckBox(QStringLiteral("Note off on mouse up"), frame),
                         "CheckNoteOff", CheckNoteOffGeometry);
    CheckNoteOff->setChecked(true);
    Command1 = button(frame, "Command1", "Click Test", Command1Geometry);
    Test = button(frame, "Test", "Mouse Test 1", TestGeometry);
    Command2 = button(frame, "Command2", "Mouse Test 2", Command2Geometry);
    // Each box is named by its label for assistive technology, not by the frame around it.
    for (auto [caption, box] :
         {std::pair{LabelTest[0], TextPitch}, std::pair{LabelTest[1], TextVelocity},
          std::pair{LabelTest[2], TextTime}}) {
        caption->setBuddy(box);
        box->setAccessibleName(caption->text());
    }
}

void TestPanel::Command1_Click() {
    sendTestNote(m_output, m_state, TextPitch->text(), TextVelocity->text(), TextTime->text());
}

void TestPanel::Test_MouseDown() {
    // Sent first, because Data1() is read back below to record the held note.
    sendTestNote(m_output, m_state, TextPitch->text(), TextVelocity->text(), TextTime->text());
    // The pitch as the port took it, which is the note now sounding.
    m_held.push_back({m_state.CurrentChannel, m_output.Data1()});
}

void TestPanel::Test_MouseUp() {
    if (m_held.empty()) {
        return;  // released already, when the output it sounded on closed
    }
    // Popped even when the box is unchecked, so the entries keep matching the buttons still down:
    // with two down, the first release leaves one entry.
    m_held.pop_back();
    if (CheckNoteOff->isChecked()) {
        sendTestRelease(m_output, m_state, TextPitch->text());
    }
}

void TestPanel::releaseHeldNotes() {
    if (CheckNoteOff->isChecked()) {
        for (const HeldNote& note : m_held) {
            // A copy with the recorded channel, so the release reaches the channel of the press
            // even if another has been selected since.
            ChannelState playedOn = m_state;
            playedOn.CurrentChannel = note.channel;
            sendTestRelease(m_output, playedOn, QString::number(note.pitch));
        }
    }
    // Cleared whether or not releases were sent; a later button release then finds the list empty
    // and returns.
    m_held.clear();
}

void TestPanel::TextTime_Change() {
    // Text that is no number (blank, a lone minus sign while typing) is left as it is.
    const std::optional<double> time = plainDecimalFromText(TextTime->text());
    if (time && *time < 0) {
        // Setting the text emits textChanged again and re-enters this handler once: "-5" becomes
        // "0", and the second pass stops because 0 is not negative.
        TextTime->setText(QStringLiteral("0"));
    }
}

bool TestPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Test) {
        // Qt reports the second press of a double click as MouseButtonDblClick instead of
        // MouseButtonPress. Without that case the second note would not sound, and its release
        // would have no entry to match.
        if (event->type() == QEvent::MouseButtonPress ||
            event->type() == QEvent::MouseButtonDblClick) {
            Test_MouseDown();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            Test_MouseUp();
        }
    }
    // The base returns false, so the button still receives the event and draws itself pressed.
    return QObject::eventFilter(watched, event);
}
