#include "setup/MIDISetupForm.h"

#include "FormMetrics.h"
#include "ListAccessible.h"
#include "WindowPlacement.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace {
constexpr TwipsGeometry Label1Geometry{150, 240, 2115, 255};
constexpr TwipsGeometry ComboMidiInGeometry{120, 540, 2265, 315};
constexpr TwipsGeometry Label2Geometry{2490, 240, 2025, 255};
constexpr TwipsGeometry ComboMidiOutGeometry{2460, 540, 2265, 315};
constexpr TwipsGeometry CmdOkGeometry{5010, 240, 1005, 375};
constexpr TwipsGeometry CmdCancelGeometry{5010, 690, 1005, 375};
constexpr int ClientWidth = 6315;
constexpr int ClientHeight = 1200;

QPushButton* button(QWidget* dialog, const char* name, const char* text, const TwipsGeometry& g) {
    auto* result = place(new QPushButton(QString::fromLatin1(text), dialog), name, g);
    // Neither answers Enter; Esc is refused in keyPressEvent.
    result->setAutoDefault(false);
    result->setDefault(false);
    QPalette palette = result->palette();
    palette.setColor(QPalette::Button, palette.color(QPalette::Window));
    result->setPalette(palette);
    return result;
}

// A name as a tooltip shows it: whole, on one line, and as the characters it is (other programs
// choose device names; a tooltip would read one that looks like markup as markup).
QString wholeName(const QString& name) {
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(name.toHtmlEscaped());
}

// An entry whose whole name shows when the pointer rests on it in the open list; the list's
// box shows as much of it as fits.
void addEntry(QComboBox* list, const QString& name) {
    list->addItem(name);
    list->setItemData(list->count() - 1, wholeName(name), Qt::ToolTipRole);
}
}  // namespace

MIDISetupForm::MIDISetupForm(MidiInput& input, MidiOutput& output, QWidget* parent,
                             std::function<void(const QString&)> beforeOutputCloses)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_input(input),
      m_output(output),
      m_beforeOutputCloses(std::move(beforeOutputCloses)) {
    createControls();
    Form_Load();
}

void MIDISetupForm::createControls() {
    setObjectName(QStringLiteral("MIDISetupForm"));
    setWindowTitle(QStringLiteral("MIDI Setup"));
    setFont(windowFont());
    setModal(true);
    setFixedSize(pixelSize(ClientWidth, ClientHeight));

    Label1 = place(new QLabel(QStringLiteral("MIDI In Device"), this), "Label1", Label1Geometry);
    ListAccessible::install();
    ComboMidiIn = place(new QComboBox(this), "ComboMidiIn", ComboMidiInGeometry);
    Label2 = place(new QLabel(QStringLiteral("MIDI Out Device"), this), "Label2", Label2Geometry);
    ComboMidiOut = place(new QComboBox(this), "ComboMidiOut", ComboMidiOutGeometry);
    CmdOk = button(this, "CmdOk", "Ok", CmdOkGeometry);
    CmdCancel = button(this, "CmdCancel", "Cancel", CmdCancelGeometry);
    // Each list is named by its label for assistive technology.
    for (auto [caption, list] : {std::pair{Label1, ComboMidiIn}, std::pair{Label2, ComboMidiOut}}) {
        caption->setBuddy(list);
        list->setAccessibleName(caption->text());
    }
    // The selected entry's whole name, for the box that cuts it short.
    for (QComboBox* list : {ComboMidiIn, ComboMidiOut}) {
        connect(list, &QComboBox::currentIndexChanged, list, [list](int index) {
            list->setToolTip(index < 0 ? QString() : wholeName(list->itemText(index)));
        });
    }
    connect(CmdOk, &QPushButton::clicked, this, &MIDISetupForm::CmdOk_Click);
    connect(CmdCancel, &QPushButton::clicked, this, &MIDISetupForm::CmdCancel_Click);

    setTabOrder(ComboMidiIn, ComboMidiOut);
    setTabOrder(ComboMidiOut, CmdOk);
    setTabOrder(CmdOk, CmdCancel);
}

void MIDISetupForm::showEvent(QShowEvent* event) {
    // At every opening, not only the first: a dialog shown again would give the focus back to
    // the button that hid it.
    ComboMidiIn->setFocus();
    QDialog::showEvent(event);
}

void MIDISetupForm::Form_Load() {
    // Centred on the screen, the frame included once the window manager has framed it.
    placeWindowFrame(this, [this](QSize whole) { return centredOnScreen(this, whole); });

    // The outputs listed, the first real one chosen and opened: entry 0 is the default device
    // -1, entry 1 the first real one.
    const std::int16_t outputCount = m_output.DeviceCount();
    bool realOutput = false;
    for (int i = -1; i < outputCount; ++i) {
        m_output.setDeviceIndex(static_cast<std::int16_t>(i));
        addEntry(ComboMidiOut, m_output.DeviceName());
        realOutput = realOutput || (i == 0 && m_output.DeviceIsReal());
    }
    // Without a real output (Midi Through and virtual ports, listed last, are none) the default
    // device is chosen: the built-in synthesizer, so the keyboard is heard at once.
    ComboMidiOut->setCurrentIndex(realOutput ? 1 : 0);
    m_output.setDeviceIndex(MidiOutput::DefaultDevice);
    OpenMidiOut();

    // The inputs listed, the first one chosen, opened and started; another running copy of the
    // program is never chosen unasked (its ports come after the real devices and Midi Through,
    // before the virtual input).
    const std::int16_t inputCount = m_input.DeviceCount();
    int firstInput = -1;
    for (int i = 0; i < inputCount; ++i) {
        m_input.setDeviceIndex(static_cast<std::int16_t>(i));
        addEntry(ComboMidiIn, m_input.DeviceName());
        if (firstInput < 0 && !m_input.DeviceIsAnotherInstance()) {
            firstInput = i;
        }
    }
    if (ComboMidiIn->count() == 0) {
        return;  // no input device: the input stays closed
    }
    firstInput = std::max(firstInput, 0);
    ComboMidiIn->setCurrentIndex(firstInput);
    m_input.setDeviceIndex(static_cast<std::int16_t>(firstInput));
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
    if (m_input.PortHandle() < 1) {
        return;  // the failed open has been reported; starting would only report it again
    }
    m_input.setCommand(MidiInput::CommandStart);
}

void MIDISetupForm::OpenMidiOut() {
    if (m_output.PortHandle() >= 1 || m_output.DeviceIndex() == MidiOutput::DefaultDevice) {
        if (m_beforeOutputCloses) {
            m_beforeOutputCloses(ComboMidiOut->currentText());
        }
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

void MIDISetupForm::closeEvent(QCloseEvent* event) {
    event->ignore();
}
