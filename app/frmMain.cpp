#include "frmMain.h"

#include "ChannelControls.h"
#include "FormMetrics.h"
#include "HelpMenu.h"
#include "Keyboard.h"
#include "MIDISetupForm.h"
#include "MidiDeviceRegistry.h"
#include "MidiInput.h"
#include "MidiOutput.h"
#include "MidiPortErrors.h"
#include "MidiThru.h"
#include "OutgoingMessages.h"
#include "PatchComboBox.h"
#include "ScrollBar.h"
#include "TestPanel.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

namespace {
constexpr TwipsGeometry Frame1Geometry{30, 90, 9375, 975};
constexpr TwipsGeometry Frame2Geometry{30, 1110, 2340, 1830};
constexpr TwipsGeometry Panel3D3Geometry{2505, 1665, 7005, 675};
constexpr int ClientWidth = 9525;
constexpr int ClientHeight = 3015;
constexpr int WindowLeft = 1200;
constexpr int WindowTop = 1200;

}  // namespace

frmMain::frmMain(std::shared_ptr<MidiDeviceRegistry> devices, QWidget* parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowCloseButtonHint),
      m_devices(std::move(devices)),
      m_endProgram([] { QCoreApplication::exit(0); }) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Velmoro"));
    setFont(windowFont());
    createPorts();
    createAreas();
    createPlaying();
    createMenus();
}

frmMain::~frmMain() = default;

void frmMain::createPorts() {
    MIDIInput1 = new MidiInput(m_devices, MidiInput::DefaultQueueCapacity, this);
    MIDIInput1->setObjectName(QStringLiteral("MIDIInput1"));
    MIDIOutput1 = new MidiOutput(m_devices, this);
    MIDIOutput1->setObjectName(QStringLiteral("MIDIOutput1"));
    connect(MIDIInput1, &MidiInput::ErrorRaised, this, &frmMain::MIDIInput1_ErrorRaised);
    connect(MIDIOutput1, &MidiOutput::ErrorRaised, this, &frmMain::MIDIOutput1_ErrorRaised);
}

void frmMain::createAreas() {
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(twipsSize(ClientWidth, ClientHeight));
    setCentralWidget(client);

    Frame1 = new QGroupBox(client);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twipsRect(Frame1Geometry));
    Frame1->setFont(controlFont());

    Frame2 = new QGroupBox(QStringLiteral("MIDI Test"), client);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setGeometry(twipsRect(Frame2Geometry));
    Frame2->setFont(controlFont());

    Panel3D3 = new QFrame(client);
    Panel3D3->setObjectName(QStringLiteral("Panel3D3"));
    Panel3D3->setGeometry(twipsRect(Panel3D3Geometry));
    Panel3D3->setAutoFillBackground(true);
    QPalette palette = Panel3D3->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    Panel3D3->setPalette(palette);
}

void frmMain::createPlaying() {
    m_channelControls = new ChannelControls(Frame1, m_channelState, *MIDIOutput1);
    ComboPatch = m_channelControls->ComboPatch;

    m_keyboard = new Keyboard(Panel3D3, m_channelState);
    connect(m_keyboard, &Keyboard::notePlayed, this,
            [this](std::int16_t note) { sendKeyboardNote(*MIDIOutput1, m_channelState, note); });
    connect(m_keyboard, &Keyboard::noteReleased, this,
            [this](std::int16_t note) { sendKeyboardRelease(*MIDIOutput1, m_channelState, note); });

    m_testPanel = new TestPanel(Frame2, m_channelState, *MIDIOutput1);

    m_thru = new MidiThru(*MIDIInput1, *MIDIOutput1, m_channelState, *ComboPatch, *m_keyboard, this);
    connect(MIDIInput1, &MidiInput::MessagesWaiting, this, &frmMain::MIDIInput1_MessagesWaiting);
    // After the channel handling: a device that passes messages on itself follows the channel.
    connect(m_channelControls->ScrollMIDIChannel, &ScrollBar::Change, m_thru, &MidiThru::publishRules);
    connect(m_channelControls->ScrollMIDIChannel, &ScrollBar::Scroll, m_thru, &MidiThru::publishRules);

    const ChannelControls& c = *m_channelControls;
    const TestPanel& t = *m_testPanel;
    QWidget* const focusOrder[] = {c.ComboPatch, c.ScrollMIDIChannel, c.ScrollVolume,
                                   c.ScrollOctave, c.ScrollPan, t.CheckNoteOff, t.TextTime,
                                   t.TextVelocity, t.TextPitch, t.Test, t.Command1, t.Command2};
    for (std::size_t i = 1; i < std::size(focusOrder); ++i) {
        setTabOrder(focusOrder[i - 1], focusOrder[i]);
    }
    ComboPatch->setFocus();
}

void frmMain::createMenus() {
    FileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    Exit = FileMenu->addAction(QStringLiteral("E&xit"));
    Exit->setObjectName(QStringLiteral("Exit"));
    connect(Exit, &QAction::triggered, this, &frmMain::Exit_Click);

    MidiMenu = menuBar()->addMenu(QStringLiteral("&MIDI"));
    MidiMenu->setObjectName(QStringLiteral("MidiMenu"));
    MIDISetup = MidiMenu->addAction(QStringLiteral("MIDI &Setup"));
    MIDISetup->setObjectName(QStringLiteral("MIDISetup"));
    connect(MIDISetup, &QAction::triggered, this, &frmMain::MIDISetup_Click);

    HHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    HHelp->setObjectName(QStringLiteral("HHelp(0)"));
    MnuHHelp0 = HHelp->addAction(QString());
    MnuHHelp0->setObjectName(QStringLiteral("MnuHHelp(0)"));
    MnuHHelp0->setVisible(false);  // captioned and shown when the help menu is built
    m_helpMenu = new HelpMenu(HHelp, MnuHHelp0, this);
}

void frmMain::Form_Load() {
    QApplication::setOverrideCursor(Qt::WaitCursor);  // 1. busy over every window until 11.
    move(twips(WindowLeft), twips(WindowTop));       // 2. outer top-left corner
    MIDISetup_Click();                                // 3. lists, opens and starts the ports
    BuildHelpMenu();                                  // 4.
    loadPatchList();                                  // 5.
    loadChannel();                                    // 6. and 7.
    loadOctave();                                     // 8.
    loadVolume();                                     // 9.
    loadPan();                                        // 10.
    QApplication::restoreOverrideCursor();            // 11.
}

void frmMain::BuildHelpMenu() { m_helpMenu->BuildHelpMenu(); }
void frmMain::loadPatchList() {
    m_channelControls->fillPatchList();
    ComboPatch->setCurrentIndex(0);  // sends program change 0 on channel 1
    m_thru->publishRules();          // program changes now go through the list
}

void frmMain::loadChannel() {
    m_channelState.CurrentChannel = 0;
    m_channelControls->ScrollMIDIChannel->setValue(0);  // already 0: no channel handling
    m_thru->publishRules();
}

void frmMain::loadOctave() { m_channelControls->ScrollOctave->setValue(3); }
void frmMain::loadVolume() { m_channelControls->ScrollVolume->setValue(100); }
void frmMain::loadPan() { m_channelControls->ScrollPan->setValue(64); }

void frmMain::MIDISetup_Click() {
    if (!m_setupForm) {
        m_setupForm = new MIDISetupForm(*MIDIInput1, *MIDIOutput1, this);
    }
    m_setupForm->exec();
}

void frmMain::Exit_Click() { shutdown(); }

void frmMain::closeEvent(QCloseEvent* event) {
    shutdown();
    event->accept();
}

void frmMain::shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    MIDIInput1->setCommand(MidiInput::CommandStop);
    MIDIInput1->setCommand(MidiInput::CommandClose);
    MIDIOutput1->setCommand(MidiOutput::CommandClose);
    m_endProgram();
}

void frmMain::MIDIInput1_MessagesWaiting() { m_thru->MIDIInput1_MessagesWaiting(); }

void frmMain::MIDIInput1_ErrorRaised(int code, const QString& text) {
    if (code == MidiPortError::None || code == MidiPortError::Notice) {
        return;
    }
    showMessage(text);
}

void frmMain::MIDIOutput1_ErrorRaised(int code, const QString& text) {
    if (code == MidiPortError::None || code == MidiPortError::Notice) {
        return;
    }
    // Shown from the event loop: an output failing inside the thru handler must not hold the
    // input for as long as the box is up.
    QMetaObject::invokeMethod(this, [this, text] { showMessage(text); }, Qt::QueuedConnection);
}

void frmMain::showMessage(const QString& text) {
    if (m_showMessage) {
        m_showMessage(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmoro"), text, QMessageBox::Ok, this);
    box.exec();
}
