#include "frmMain.h"

#include "FormMetrics.h"
#include "ReportBox.h"
#include "WindowPlacement.h"
#include "channel/OutgoingMessages.h"
#include "devices/MidiDeviceRegistry.h"
#include "help/HelpMenu.h"
#include "main/ChannelControls.h"
#include "main/Keyboard.h"
#include "main/KeyboardPanel.h"
#include "main/MidiThru.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "main/TestPanel.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "setup/MIDISetupForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>

namespace {
constexpr TwipsGeometry Panel3D3Geometry{2505, 1665, 7005, 675};
constexpr int ClientWidth = 9525;
constexpr int ClientHeight = 3015;
constexpr int WindowLeft = 1200;
constexpr int WindowTop = 1200;

// Failures that belong to a device: once shown, they are not shown again for that device until
// it has opened again. The others (lost messages, a message that is none) are each new.
bool isDeviceFailure(MidiPortError code) {
    return code == MidiPortError::OpenFailed || code == MidiPortError::NoSuchDevice ||
           code == MidiPortError::StartFailed || code == MidiPortError::DeviceFailed;
}
}  // namespace

frmMain::frmMain(std::shared_ptr<MidiDeviceRegistry> devices, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint),
      m_devices(std::move(devices)),
      m_endProgram([] { QCoreApplication::exit(0); }),
      m_reportBox(new ReportBox(this)) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Velmoro"));
    setFont(windowFont());
    createPorts();
    createAreas();
    createPlaying();
    createMenus();
    // The client area has a fixed size, and so has the window around it: no resizing and no
    // maximising by the window manager either.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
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
    client->setFixedSize(pixelSize(ClientWidth, ClientHeight));
    setCentralWidget(client);

    m_channelControls = new ChannelControls(client, m_channelState, *MIDIOutput1);
    ComboPatch = m_channelControls->ComboPatch;
    m_testPanel = new TestPanel(client, m_channelState, *MIDIOutput1);

    Panel3D3 = new KeyboardPanel(client);
    Panel3D3->setObjectName(QStringLiteral("Panel3D3"));
    Panel3D3->setAccessibleName(QStringLiteral("Keyboard"));
    Panel3D3->setGeometry(pixelRect(Panel3D3Geometry));
    Panel3D3->setAutoFillBackground(true);
    QPalette palette = Panel3D3->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    Panel3D3->setPalette(palette);
    m_keyboard = new Keyboard(Panel3D3, m_channelState);
}

void frmMain::createPlaying() {
    connect(m_keyboard, &Keyboard::notePlayed, this,
            [this](std::int16_t note) { sendKeyboardNote(*MIDIOutput1, m_channelState, note); });
    connect(m_keyboard, &Keyboard::noteReleased, this,
            [this](std::int16_t note) { sendKeyboardRelease(*MIDIOutput1, m_channelState, note); });
    connect(m_keyboard, &Keyboard::noteReleasedOn, this,
            [this](std::int16_t channel, std::int16_t note) {
                ChannelState playedOn = m_channelState;
                playedOn.CurrentChannel = channel;
                sendKeyboardRelease(*MIDIOutput1, playedOn, note);
            });

    m_thru = new MidiThru(*MIDIInput1, *MIDIOutput1, m_channelState, *m_channelControls,
                          *m_keyboard, this);
    connect(MIDIInput1, &MidiInput::MessagesWaiting, this, &frmMain::MIDIInput1_MessagesWaiting);
    // Each key is named by the note it plays, which follows the channel and the octave.
    connect(m_channelControls, &ChannelControls::channelSelected, m_keyboard, &Keyboard::nameKeys);
    connect(m_channelControls, &ChannelControls::octaveSet, m_keyboard, &Keyboard::nameKeys);

    const ChannelControls& c = *m_channelControls;
    const TestPanel& t = *m_testPanel;
    QWidget* const focusOrder[] = {c.ComboPatch,   c.ScrollMIDIChannel, c.ScrollVolume,
                                   c.ScrollOctave, c.ScrollPan,         t.CheckNoteOff,
                                   t.TextTime,     t.TextVelocity,      t.TextPitch,
                                   t.Test,         t.Command1,          t.Command2};
    for (std::size_t i = 1; i < std::size(focusOrder); ++i) {
        setTabOrder(focusOrder[i - 1], focusOrder[i]);
    }
    ComboPatch->setFocus();
}

void frmMain::createMenus() {
    // The menu bar is drawn in the desktop's menu font as a whole, taking nothing, the weight
    // least of all, from the window's bold font.
    QFont menuFont = QApplication::font(menuBar());
    menuFont.setResolveMask(QFont::AllPropertiesResolved);
    menuBar()->setFont(menuFont);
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
    connect(m_helpMenu, &HelpMenu::linkNotOpened, this, &frmMain::showMessage);
}

void frmMain::Form_Load() {
    // Busy over every window until the controls hold their start values.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    placeWindowFrame(this, [](QSize) {  // by the frame's outer top-left corner
        return QPoint(pixels(WindowLeft), pixels(WindowTop));
    });
    MIDISetup_Click();  // lists the devices, opens and starts the ports
    BuildHelpMenu();
    loadPatchList();
    loadChannel();  // channel 1, in the channel state and on its bar
    loadOctave();
    loadVolume();
    loadPan();
    QApplication::restoreOverrideCursor();
    m_loaded = true;
}

void frmMain::BuildHelpMenu() {
    m_helpMenu->BuildHelpMenu();
}
void frmMain::loadPatchList() {
    m_channelControls->fillPatchList();
    // Selecting runs the patch handling, which sends program change 0 on channel 1.
    ComboPatch->select(0, PatchComboBox::IfAlreadySelected::Click);
}

void frmMain::loadChannel() {
    m_channelState.CurrentChannel = 0;
    m_channelControls->ScrollMIDIChannel->setValue(0);  // already 0: no channel handling
}

void frmMain::loadOctave() {
    m_channelControls->ScrollOctave->setValue(3);
}
void frmMain::loadVolume() {
    m_channelControls->ScrollVolume->setValue(100);
}
void frmMain::loadPan() {
    m_channelControls->ScrollPan->setValue(64);
}

void frmMain::MIDISetup_Click() {
    // A device the output had open and working goes on playing what it was told; any other
    // device the output is on afterwards is told the channel state.
    const QString workingBefore =
        MIDIOutput1->isWorking() ? MIDIOutput1->openDeviceName() : QString();
    // A dialog created now reopens the output in its loading, and "Ok" reopens it too.
    const bool loading = !m_setupForm;
    if (loading) {
        m_setupForm =
            new MIDISetupForm(*MIDIInput1, *MIDIOutput1, this,
                              [this](const QString& nextOutput) { setupClosesOutput(nextOutput); });
    }
    m_inputBeforeOk = MIDIInput1->openDeviceName();
    const bool reopened = m_setupForm->exec() == QDialog::Accepted || loading;
    m_inputBeforeOk.reset();
    // An output just opened on another device plays its own patch and pan until told the
    // window's. At start-up the sequence's own steps tell it.
    const bool newDevice =
        workingBefore.isEmpty() || MIDIOutput1->openDeviceName() != workingBefore;
    if (reopened && newDevice && m_loaded && !m_shutDown && MIDIOutput1->PortHandle() >= 1) {
        m_channelControls->sendChannelState();
    }
    // A device that opened works again: a later failure of it is news.
    if (MIDIInput1->PortHandle() >= 1) {
        m_failedInputs.remove(MIDIInput1->DeviceName());
    }
    if (MIDIOutput1->PortHandle() >= 1) {
        m_failedOutputs.remove(MIDIOutput1->DeviceName());
    }
}

void frmMain::Exit_Click() {
    shutdown();
}

void frmMain::closeEvent(QCloseEvent* event) {
    shutdown();
    event->accept();
}

void frmMain::shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_reportBox->silence();  // nothing more is said once the program ends
    MIDIInput1->setCommand(MidiInput::CommandStop);
    MIDIInput1->setCommand(MidiInput::CommandClose);
    releaseHeldNotes();
    MIDIOutput1->setCommand(MidiOutput::CommandClose);
    m_endProgram();
}

void frmMain::releaseHeldNotes() {
    m_keyboard->releaseHeldNotes();
    m_testPanel->releaseHeldNotes();
    m_thru->releaseSoundingNotes();
}

// The notes thru passed still sound because their keys are down on the input's device; while
// both ports stay on the devices they had, the releases of those keys come through thru, so
// sending them now would only cut the notes short. The loading's reopening is no such "Ok": it
// may move the input after the output.
void frmMain::setupClosesOutput(const QString& nextOutput) {
    const bool thruGoesOn = m_inputBeforeOk && !m_inputBeforeOk->isEmpty() &&
                            MIDIInput1->openDeviceName() == *m_inputBeforeOk &&
                            MIDIOutput1->isWorking() && MIDIOutput1->openDeviceName() == nextOutput;
    if (thruGoesOn) {
        m_keyboard->releaseHeldNotes();
        m_testPanel->releaseHeldNotes();
    } else {
        releaseHeldNotes();
    }
}

void frmMain::MIDIInput1_MessagesWaiting() {
    m_thru->MIDIInput1_MessagesWaiting();
}

void frmMain::forgetFailuresOfStoppedServers() {
    // A server that came back (or started) has its devices anew: what fails now is news.
    const std::uint64_t starts = m_devices->serverStarts();
    if (starts != m_serverStarts) {
        m_serverStarts = starts;
        m_failedInputs.clear();
        m_failedOutputs.clear();
    }
}

void frmMain::MIDIInput1_ErrorRaised(int code, const QString& text) {
    if (static_cast<MidiPortError>(code) == MidiPortError::DeviceFailed) {
        // The input the notes came from is gone: nothing will ever release them but us.
        m_thru->releaseSoundingNotes();
    }
    forgetFailuresOfStoppedServers();
    if (isNews(code, m_failedInputs, MIDIInput1->DeviceName())) {
        showMessage(text);
    }
}

void frmMain::MIDIOutput1_ErrorRaised(int code, const QString& text) {
    if (static_cast<MidiPortError>(code) == MidiPortError::DeviceFailed) {
        // Released at once, while the port is still this device's: a device that comes back
        // under the same port must not find them held, and a later output never gets them.
        m_thru->releaseSoundingNotes();
    }
    forgetFailuresOfStoppedServers();
    if (!isNews(code, m_failedOutputs, MIDIOutput1->DeviceName())) {
        return;
    }
    // Shown from the event loop: an output failing inside the thru handler must not hold the
    // input for as long as the box is up.
    QMetaObject::invokeMethod(
        this, [this, text] { showMessage(text); }, Qt::QueuedConnection);
}

bool frmMain::isNews(int code, ShownFailures& failedDevices, const QString& device) {
    const auto error = static_cast<MidiPortError>(code);
    if (error == MidiPortError::None || error == MidiPortError::Notice) {
        return false;
    }
    if (!isDeviceFailure(error)) {
        return true;
    }
    // A device that went away fails again at every attempt to open it, and a sound server that
    // is not running at every opening of the synthesizer: one failure, one box. Choosing a
    // device that was said to have gone is answered once, though: the user asked for it.
    const auto shown = failedDevices.constFind(device);
    if (shown != failedDevices.constEnd() &&
        !(error == MidiPortError::OpenFailed && *shown == MidiPortError::DeviceFailed)) {
        return false;
    }
    failedDevices.insert(device, error);
    return true;
}

void frmMain::showMessage(const QString& text) {
    m_reportBox->say(text);
}

void frmMain::setShowMessage(std::function<void(const QString&)> showMessage) {
    m_reportBox->setShow(std::move(showMessage));
}
