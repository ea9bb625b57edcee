#include "WindowPlacement.h"

#include "FormMetrics.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {
// The frame the window manager gave the last window it framed; the best guess for the next.
QMargins lastFrameSeen;

// Where a window's client area goes for a place given by its outer corner.
using ClientPlace = std::function<QPoint(const QMargins& frame, QSize clientSize)>;

void moveClient(QWindow* handle, QPoint client) {
    if (handle->position() != client) {
        handle->setPosition(client);
    }
}

// Places a window once more when it is first exposed: the window manager has framed it then,
// and the frame's extents are known.
class FirstExposure : public QObject {
public:
    FirstExposure(QWidget* window, ClientPlace place)
        : QObject(window), m_window(window), m_place(std::move(place)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && event->type() == QEvent::Show) {
            // Shown now and mapped right after: a window framed since this one was placed (the
            // setup dialog, before the main window shows) gives a better guess, taken before
            // the window manager first puts it on the screen. Its exposure comes later.
            m_window->removeEventFilter(this);
            if (QWindow* handle = m_window->windowHandle()) {
                const QSize size = m_window->size();
                m_window->setGeometry(QRect(m_place(lastFrameSeen, size), size));
                handle->installEventFilter(this);
            } else {
                deleteLater();
            }
        } else if (event->type() == QEvent::Expose && watched == m_window->windowHandle() &&
                   m_window->windowHandle()->isExposed()) {
            watched->removeEventFilter(this);
            QWindow* handle = m_window->windowHandle();
            lastFrameSeen = handle->frameMargins();
            moveClient(handle, m_place(lastFrameSeen, handle->size()));
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* m_window;
    ClientPlace m_place;
};

// Places a window that is framed already at once. One that is not is placed by the frame the
// last window got, which the same window manager most likely gives this one too, and placed
// again once it is framed: only a guess that was wrong moves it then.
void place(QWidget* window, const ClientPlace& place) {
    QWindow* handle = window->windowHandle();
    if (window->isVisible() && handle && handle->isExposed()) {
        moveClient(handle, place(handle->frameMargins(), handle->size()));
        return;
    }
    // The native window first: the place of a created window is its client area's place. The
    // widget's own geometry marks it as placed, or a dialog would centre itself on its parent
    // at every showing.
    window->winId();
    window->setGeometry(QRect(place(lastFrameSeen, window->size()), window->size()));
    new FirstExposure(window, place);
}
}  // namespace

void placeWindowFrame(QWidget* window, const FramePlace& framePlace) {
    place(window, [framePlace](const QMargins& frame, QSize clientSize) {
        const QSize whole = clientSize.grownBy(frame);
        return framePlace(whole) + QPoint(frame.left(), frame.top());
    });
}

void placeWindowClient(QWidget* window, QPoint clientTopLeft) {
    place(window, [clientTopLeft](const QMargins&, QSize) { return clientTopLeft; });
}

QPoint centredOnScreen(const QWidget* window, QSize wholeWindow) {
    const QScreen* screen = window->screen();
    if (!screen) {
        return window->pos();
    }
    const QRect area = screen->geometry();
    const int left = (twips(area.width()) - twips(wholeWindow.width())) / 2;
    const int top = (twips(area.height()) - twips(wholeWindow.height())) / 2;
    return area.topLeft() + QPoint(pixels(left), pixels(top));
}
