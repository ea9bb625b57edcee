// Saves what an X window shows, its own area only (no frame, nothing of the screen around it), as
// a PNG: grab_window WINDOW_ID OUT.png. Runs on the X server DISPLAY names.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: grab_window WINDOW_ID OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    const QGuiApplication app(argc, argv);
    bool ok = false;
    const WId window = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!ok || !screen) {
        std::fprintf(stderr, "grab_window: no window %s or no screen\n", argv[1]);
        return 1;
    }
    const QPixmap shown = screen->grabWindow(window);
    if (shown.isNull() || !shown.toImage().save(QString::fromLocal8Bit(argv[2]), "PNG", 9)) {
        std::fprintf(stderr, "grab_window: could not grab window %s into %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
