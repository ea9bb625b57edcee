#include "SystemDevices.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    QApplication::setApplicationVersion(QStringLiteral("0.1"));

    frmMain window(createSystemDevices(QStringLiteral("Velmoro")));
    window.Form_Load();
    window.show();
    return QApplication::exec();
}
