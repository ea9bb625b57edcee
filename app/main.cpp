#include "TerminationSignals.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "help/VelmoroIcon.h"

#include <QApplication>
#include <QThread>

#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>

namespace {
// Moves the variable, when set, to the end of the environment.
void moveToEndOfEnvironment(const char* name) {
    if (const char* value = std::getenv(name)) {
        const std::string kept(value);
        ::unsetenv(name);
        ::setenv(name, kept.c_str(), 1);  // a variable set anew goes last
    }
}
}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread starts (setenv is not safe beside threads that read the environment).
    // Trying JACK for MIDI or for the synthesizer's audio must never start a JACK server of its
    // own: on a machine without one that only fails, slowly and loudly. A user's setting is kept.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    // The synthesizer's PulseAudio stream carries the program's icon and plays music: the
    // stream's own interface (pa_simple) takes no properties beyond its names.
    ::setenv("PULSE_PROP_application.icon_name", "velmoro", 0);
    ::setenv("PULSE_PROP_media.role", "music", 0);
    // The toolkit takes the launcher's startup notice out of the environment while it starts,
    // beside the device thread below, which reads the environment (libjack, libasound): taking
    // one out moves every later one down, and a reader passing just then can miss one of them.
    // The notice is made the last, so that none comes after it.
    moveToEndOfEnvironment("DESKTOP_STARTUP_ID");
    moveToEndOfEnvironment("XDG_ACTIVATION_TOKEN");
    // The toolkit sets the locale the environment names as it starts; set first, that is no
    // change beside the device thread.
    std::setlocale(LC_ALL, "");
    // The toolkit's main thread is the one that first asks for its thread: this one, whatever
    // of the toolkit the device thread uses.
    QThread::currentThread();
    // Opening the servers' clients and listing their devices starts first and goes on while
    // the toolkit, the fonts and the windows are made; the setup dialog waits for it only where
    // it lists the devices. JACK's is the longest step before the first window (about 25 ms:
    // the server's answers, its segments locked into memory, the activation), so it starts
    // before the toolkit rather than after it, although the lock holds up whatever the toolkit
    // maps meanwhile.
    auto devices = createSystemDevicesAside(QStringLiteral("Velmoro"));
    QApplication app(argc, argv);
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
