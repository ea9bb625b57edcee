#include "MIDISetupForm.h"

#include "FormMetrics.h"
#include "MidiInput.h"
#include "MidiOutput.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {
constexpr TwipsGeometry Label1Geometry{150, 240, 2115, 255};
constexpr TwipsGeometry ComboMidiInGeometry{120, 540, 2265, 315};
constexpr TwipsGeometry Label2Geometry{2490, 240, 2025, 255};
constexpr TwipsGeometry ComboMidiOutGeometry{2460, 540, 2265, 315};
constexpr TwipsGeometry CmdOkGeometry{5010, 240, 1005, 375};
constexpr TwipsGeometry CmdCancelGeometry{5010, 690, 1005, 375};

void place(QWidget* control, const TwipsGeometry& g) {
    control->setGeometry(twipsRect(g));
    control->setFont(controlFont());
}
}  // namespace

MIDISetupForm::MIDISetupForm(MidiInput& input, MidiOutput& output, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_input(input),
      m_output(output) {
    createControls();
    Form_Load();
}

void MIDISetupForm::createControls() {
    setObjectName(QStringLiteral("MIDISetupForm"));
    setWindowTitle(QStringLiteral("MIDI Setup"));
    setFont(windowFont());
    setModal(true);
    setFixedSize(twipsSize(6315, 1200));

    Label1 = new QLabel(QStringLiteral("MIDI In Device"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    place(Label1, Label1Geometry);
    ComboMidiIn = new QComboBox(this);
    ComboMidiIn->setObjectName(QStringLiteral("ComboMidiIn"));
    place(ComboMidiIn, ComboMidiInGeometry);
    Label2 = new QLabel(QStringLiteral("MIDI Out Device"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    place(Label2, Label2Geometry);
    ComboMidiOut = new QComboBox(this);
    ComboMidiOut->setObjectName(QStringLiteral("ComboMidiOut"));
    place(ComboMidiOut, ComboMidiOutGeometry);

    CmdOk = new QPushButton(QStringLiteral("Ok"), this);
    CmdOk->setObjectName(QStringLiteral("CmdOk"));
    place(CmdOk, CmdOkGeometry);
    CmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    CmdCancel->setObjectName(QStringLiteral("CmdCancel"));
    place(CmdCancel, CmdCancelGeometry);
    for (QPushButton* button : {CmdOk, CmdCancel}) {
        // Neither answers Enter; Esc is refused in keyPressEvent.
        button->setAutoDefault(false);
        button->setDefault(false);
        QPalette palette = button->palette();
        palette.setColor(QPalette::Button, palette.color(QPalette::Window));
        button->setPalette(palette);
    }
    connect(CmdOk, &QPushButton::clicked, this, &MIDISetupForm::CmdOk_Click);
    connect(CmdCancel, &QPushButton::clicked, this, &MIDISetupForm::CmdCancel_Click);

    setTabOrder(ComboMidiIn, ComboMidiOut);
    setTabOrder(ComboMidiOut, CmdOk);
    setTabOrder(CmdOk, CmdCancel);
    ComboMidiIn->setFocus();
}

void MIDISetupForm::Form_Load() {
    // 1. Centre on the screen, in whole twips.
    if (const QScreen* screen = this->screen()) {
        const QRect available = screen->geometry();
        const QSize whole = frameGeometry().size();
        const int left = ((available.width() - whole.width()) * 15) / 2;
        const int top = ((available.height() - whole.height()) * 15) / 2;
        move(available.left() + twips(left), available.top() + twips(top));
    }

    // 2. to 5. The outputs: entry 0 is the default device -1, entry 1 the first real one.
    const std::int16_t outputCount = m_output.DeviceCount();
    bool realOutput = false;
    for (int i = -1; i < outputCount; ++i) {
        m_output.setDeviceIndex(static_cast<std::int16_t>(i));
        ComboMidiOut->addItem(m_output.DeviceName());
        realOutput = realOutput || (i == 0 && m_output.DeviceIsReal());
    }
    // Without a real output (Midi Through and virtual ports, listed last, are none) the default
    // device is chosen: the built-in synthesizer, so the keyboard is heard at once.
    ComboMidiOut->setCurrentIndex(realOutput ? 1 : 0);
    m_output.setDeviceIndex(MidiOutput::DefaultDevice);
    OpenMidiOut();

    // 6. to 9. The inputs.
    const std::int16_t inputCount = m_input.DeviceCount();
    for (int i = 0; i < inputCount; ++i) {
        m_input.setDeviceIndex(static_cast<std::int16_t>(i));
        ComboMidiIn->addItem(m_input.DeviceName());
    }
    if (ComboMidiIn->count() == 0) {
        return;  // no input device: the input stays closed
    }
    ComboMidiIn->setCurrentIndex(0);
    m_input.setDeviceIndex(0);
    OpenMidiIn();
}

void MIDISetupForm::OpenMidiIn() {
    if (m_input.PortHandle() >= 1) {
        m_input.setCommand(MidiInput::CommandClose);
    }
    if (ComboMidiIn->currentIndex() < 0) {
        return;  // no input device listed: the input stays closed
    }
    m_input.setDeviceIndex(static_cast<std::int16_t>(ComboMidiIn->currentIndex()));
    m_input.setCommand(MidiInput::CommandOpen);
    m_input.setCommand(MidiInput::CommandStart);
}

void MIDISetupForm::OpenMidiOut() {
    if (m_output.PortHandle() >= 1 || m_output.DeviceIndex() == MidiOutput::DefaultDevice) {
        m_output.setCommand(MidiOutput::CommandClose);
    }
    m_output.setDeviceIndex(static_cast<std::int16_t>(ComboMidiOut->currentIndex() - 1));
    m_output.setCommand(MidiOutput::CommandOpen);
}

void MIDISetupForm::CmdOk_Click() {
    OpenMidiIn();
    OpenMidiOut();
    done(QDialog::Accepted);  // hides; the dialog and its lists are kept
}

void MIDISetupForm::CmdCancel_Click() {
    done(QDialog::Rejected);
    deleteLater();
}

void MIDISetupForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
        event->accept();  // only the two buttons close the dialog
        return;
    }
    QDialog::keyPressEvent(event);
}

void MIDISetupForm::closeEvent(QCloseEvent* event) { event->ignore(); }
