// The program's own floor for start-up: Velmoro's windows, fonts and widgets as the program
// builds them, with no MIDI at all (no device backend, no synthesizer), up to the setup dialog.

#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "help/VelmoroIcon.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    QApplication::setWindowIcon(velmoroIcon());
    frmMain window(std::make_shared<MidiDeviceRegistry>());
    window.setShowMessage([](const QString&) {});  // no device: no box about it
    window.Form_Load();
    window.show();
    return QApplication::exec();
}
