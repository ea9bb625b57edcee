#include "SystemDevices.h"
#include "TerminationSignals.h"
#include "VelmoroIcon.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char* argv[]) {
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
