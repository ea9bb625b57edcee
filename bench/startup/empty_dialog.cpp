// The toolkit's floor for start-up: a Qt Widgets program that maps one empty dialog of the setup
// dialog's size and title, and nothing else.

#include <QApplication>
#include <QDialog>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("MIDI Setup"));
    dialog.setFixedSize(421, 80);
    return dialog.exec();
}
