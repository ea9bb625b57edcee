#pragma once

#include "channel/ChannelState.h"
#include "port/MidiPortErrors.h"
#include "setup/MIDISetupForm.h"

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class ChannelControls;
class Keyboard;
class HelpMenu;
class MidiDeviceRegistry;
class MidiInput;
class MidiOutput;
class MidiThru;
class QAction;
class QFrame;
class QMenu;
class PatchComboBox;
class ReportBox;
class TestPanel;

/// The main window: owns both ports and every area, runs start-up and shutdown.
class frmMain : public QMainWindow {
    Q_OBJECT

public:
    explicit frmMain(std::shared_ptr<MidiDeviceRegistry> devices, QWidget* parent = nullptr);
    ~frmMain() override;

    /// The start-up sequence; the caller shows the window after it.
    void Form_Load();
    /// Stops and closes the ports, then ends the program.
    void shutdown();
    bool hasShutDown() const { return m_shutDown; }

    void Exit_Click();
    void MIDISetup_Click();
    void MIDIInput1_MessagesWaiting();
    void MIDIInput1_ErrorRaised(int code, const QString& text);
    void MIDIOutput1_ErrorRaised(int code, const QString& text);

    /// What ending the program does; tests replace it, the program quits its event loop.
    void setEndProgram(std::function<void()> endProgram) { m_endProgram = std::move(endProgram); }
    /// How an error text reaches the user; tests replace the modal message box (nullptr brings
    /// it back). One box at a time either way: see ReportBox.
    void setShowMessage(std::function<void(const QString&)> showMessage);
    /// The one box that says what went wrong.
    ReportBox* reportBox() const { return m_reportBox; }
    MIDISetupForm* setupForm() const { return m_setupForm; }
    /// The Help menu's entries, link state and about box.
    HelpMenu* helpMenu() const { return m_helpMenu; }

    /// The program-wide channel state, read and written by every handler of the window.
    ChannelState& channelState() { return m_channelState; }
    /// Frame1 with its controls, the keys of Panel3D3 and Frame2 with its controls.
    ChannelControls* channelControls() const { return m_channelControls; }
    Keyboard* keyboard() const { return m_keyboard; }
    TestPanel* testPanel() const { return m_testPanel; }

    MidiInput* MIDIInput1;
    MidiOutput* MIDIOutput1;
    QFrame* Panel3D3;
    /// The patch list of Frame1. Its Click runs the patch handling, which stores the patch and
    /// sends the program change.
    PatchComboBox* ComboPatch;
    QMenu* FileMenu;
    QAction* Exit;
    QMenu* MidiMenu;
    QAction* MIDISetup;
    QMenu* HHelp;
    QAction* MnuHHelp0;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createPorts();
    void createAreas();
    void createMenus();
    void createPlaying();

    // Start-up steps after the device setup, in the order they run.
    void BuildHelpMenu();
    void loadPatchList();
    void loadChannel();
    void loadOctave();
    void loadVolume();
    void loadPan();

    /// Before the output closes: the notes the program itself still holds there get their
    /// releases, so none sounds on after its output has gone.
    void releaseHeldNotes();
    /// Before MIDI Setup closes the output to open nextOutput: as releaseHeldNotes(), but for
    /// the notes thru passed when "Ok" keeps both ports on the working devices they had.
    void setupClosesOutput(const QString& nextOutput);

    /// Whether an error a port raised is to be shown: not codes 0 and 8, and a device's failure
    /// only once until the device has opened again.
    void forgetFailuresOfStoppedServers();
    using ShownFailures = QHash<QString, MidiPortError>;  // by device: the failure shown last
    static bool isNews(int code, ShownFailures& failedDevices, const QString& device);
    void showMessage(const QString& text);

    std::shared_ptr<MidiDeviceRegistry> m_devices;
    QPointer<MIDISetupForm> m_setupForm;
    std::function<void()> m_endProgram;
    ReportBox* m_reportBox = nullptr;
    bool m_shutDown = false;
    bool m_loaded = false;  // the start-up sequence has run to its end
    // While MIDI Setup, already loaded, is shown: the input's device when it was shown.
    std::optional<QString> m_inputBeforeOk;
    ShownFailures m_failedInputs;  // devices whose failure has been shown
    ShownFailures m_failedOutputs;
    std::uint64_t m_serverStarts = 0;  // the devices' server starts when those were last right
    ChannelState m_channelState;
    ChannelControls* m_channelControls = nullptr;
    Keyboard* m_keyboard = nullptr;
    TestPanel* m_testPanel = nullptr;
    HelpMenu* m_helpMenu = nullptr;
    MidiThru* m_thru = nullptr;
};
