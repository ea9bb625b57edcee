#include "TerminationSignals.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "help/VelmoroIcon.h"

#include <QApplication>

#include <cstdlib>
#include <utility>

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
    // Opening the servers' clients (JACK's takes some 30 ms) and listing their devices goes on
    // beside making the fonts and the windows; the setup dialog waits for it only where it
    // lists the devices. Not beside making the toolkit: libjack locks the server's segments
    // into memory, which holds up the toolkit mapping its plug-ins more than it saves.
    auto devices = createSystemDevicesAside(QStringLiteral("Velmoro"));
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    QApplication::setApplicationVersion(QStringLiteral("0.1"));
    QApplication::setWindowIcon(velmoroIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.velmoro"));

    frmMain window(std::move(devices));  // closed with the window, while the toolkit still runs
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &window,
                     &frmMain::shutdown);
    window.Form_Load();
    if (window.hasShutDown()) {
        return 0;  // ended while the setup dialog was up
    }
    window.show();
    const int code = QApplication::exec();
    // The window goes from the screen now; closing the clients (some 15 ms for JACK's) comes
    // after, as the window is destroyed.
    window.hide();
    return code;
}
