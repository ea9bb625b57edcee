#include "TestPanel.h"

#include "FormMetrics.h"
#include "OutgoingMessages.h"
#include "ShortMessage.h"
#include "WrappingCheckBox.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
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

template <typename Control>
Control* place(Control* control, const QString& name, const TwipsGeometry& g) {
    control->setObjectName(name);
    control->setFont(controlFont());
    control->setGeometry(twipsRect(g));
    return control;
}

QLineEdit* textBox(QWidget* frame, const char* name, const char* text, const TwipsGeometry& g) {
    return place(new QLineEdit(QString::fromLatin1(text), frame), QString::fromLatin1(name), g);
}
}  // namespace

TestPanel::TestPanel(QWidget* frame, const ChannelState& state, MidiOutput& output)
    : QObject(frame), m_state(state), m_output(output) {
    createControls(frame);
    connect(Command1, &QPushButton::clicked, this, &TestPanel::Command1_Click);
    connect(TextTime, &QLineEdit::textChanged, this, &TestPanel::TextTime_Change);
    Test->installEventFilter(this);
}

void TestPanel::createControls(QWidget* frame) {
    LabelTest[0] = place(new QLabel(QStringLiteral("Pitch"), frame), QStringLiteral("LabelTest(0)"),
                         LabelTest0Geometry);
    TextPitch = textBox(frame, "TextPitch", "60", TextPitchGeometry);
    LabelTest[1] = place(new QLabel(QStringLiteral("Velocity"), frame),
                         QStringLiteral("LabelTest(1)"), LabelTest1Geometry);
    TextVelocity = textBox(frame, "TextVelocity", "120", TextVelocityGeometry);
    LabelTest[2] = place(new QLabel(QStringLiteral("Time"), frame), QStringLiteral("LabelTest(2)"),
                         LabelTest2Geometry);
    TextTime = textBox(frame, "TextTime", "0", TextTimeGeometry);

    CheckNoteOff = place(new WrappingCheckBox(QStringLiteral("Note off on mouse up"), frame),
                         QStringLiteral("CheckNoteOff"), CheckNoteOffGeometry);
    CheckNoteOff->setChecked(true);
    Command1 = place(new QPushButton(QStringLiteral("Click Test"), frame),
                     QStringLiteral("Command1"), Command1Geometry);
    Test = place(new QPushButton(QStringLiteral("Mouse Test 1"), frame), QStringLiteral("Test"),
                 TestGeometry);
    Command2 = place(new QPushButton(QStringLiteral("Mouse Test 2"), frame),
                     QStringLiteral("Command2"), Command2Geometry);
    for (QPushButton* button : {Command1, Test, Command2}) {
        button->setAutoDefault(false);
    }
}

void TestPanel::Command1_Click() {
    sendTestNote(m_output, m_state, TextPitch->text(), TextVelocity->text(), TextTime->text());
}

void TestPanel::Test_MouseDown() {
    sendTestNote(m_output, m_state, TextPitch->text(), TextVelocity->text(), TextTime->text());
}

void TestPanel::Test_MouseUp() {
    if (CheckNoteOff->isChecked()) {
        sendTestRelease(m_output, m_state, TextPitch->text());
    }
}

void TestPanel::TextTime_Change() {
    // Text that is no number (blank, a lone minus sign while typing) is left as it is.
    const std::optional<double> time = plainDecimalFromText(TextTime->text());
    if (time && *time < 0) {
        TextTime->setText(QStringLiteral("0"));
    }
}

bool TestPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Test) {
        if (event->type() == QEvent::MouseButtonPress ||
            event->type() == QEvent::MouseButtonDblClick) {
            Test_MouseDown();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            Test_MouseUp();
        }
    }
    return QObject::eventFilter(watched, event);
}
