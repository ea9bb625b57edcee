#include "SystemDevices.h"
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
    window.Form_Load();
    window.show();
    return QApplication::exec();
}
