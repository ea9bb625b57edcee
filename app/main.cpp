#include "SystemDevices.h"
#include "TerminationSignals.h"
#include "VelmoroIcon.h"
#include "frmMain.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char* argv[]) {
    // Before any thread starts (setenv is not safe beside threads that read the environment).
    // Trying JACK for MIDI or for the synthesizer's audio must never start a JACK server of its
    // own: on a machine without one that only fails, slowly and loudly. A user's setting is kept.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    // The synthesizer's PulseAudio stream carries the program's icon and plays music: the
    // stream's own interface (pa_simple) takes no properties beyond its names.
    ::setenv("PULSE_PROP_application.icon_name", "velmoro", 0);
    ::setenv("PULSE_PROP_media.role", "music", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    QApplication::setApplicationVersion(QStringLiteral("0.1"));
    QApplication::setWindowIcon(velmoroIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.velmoro"));

    frmMain window(createSystemDevices(QStringLiteral("Velmoro")));
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &window,
                     &frmMain::shutdown);
    window.Form_Load();
    if (window.hasShutDown()) {
        return 0;  // ended while the setup dialog was up
    }
    window.show();
    return QApplication::exec();
}
