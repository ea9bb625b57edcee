#pragma once

#include <QDialog>

#include <functional>

class MidiInput;
class MidiOutput;
class QComboBox;
class QLabel;
class QPushButton;

/// Chooses the input and output devices and (re)opens the two ports on them.
///
/// Creating it runs its loading, which lists the devices and already opens both ports on the
/// first real devices. "Ok" reopens both ports on the choice and hides the dialog, which keeps
/// its lists; "Cancel" destroys it.
class MIDISetupForm : public QDialog {
    Q_OBJECT

public:
    /// beforeOutputCloses runs just before each close of the output (the loading's included),
    /// while the notes sent to it can still be released there; it is told the name of the
    /// device the output opens next.
    MIDISetupForm(MidiInput& input, MidiOutput& output, QWidget* parent = nullptr,
                  std::function<void(const QString&)> beforeOutputCloses = {});

    void OpenMidiIn();
    void OpenMidiOut();
    void CmdOk_Click();
    void CmdCancel_Click();

    QLabel* Label1;
    QComboBox* ComboMidiIn;
    QLabel* Label2;
    QComboBox* ComboMidiOut;
    QPushButton* CmdOk;
    QPushButton* CmdCancel;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void Form_Load();

    MidiInput& m_input;
    MidiOutput& m_output;
    std::function<void(const QString&)> m_beforeOutputCloses;
};
