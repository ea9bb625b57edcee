#pragma once

#include <QPoint>
#include <QSize>

#include <functional>

class QWidget;

/// Where a window's outer top-left corner goes, given the size of the whole window (its frame
/// and title bar included).
using FramePlace = std::function<QPoint(QSize wholeWindow)>;

/// Puts a top-level window's outer top-left corner where `place` says. The window manager's
/// frame is known only once it has framed the window, so a window not yet shown is placed by
/// its client size now and placed once more at its first showing, when the frame is known. A
/// window manager that honours the first request leaves that second placement nothing to move;
/// after it the window is never moved again by the program.
void placeWindowFrame(QWidget* window, const FramePlace& place);

/// Puts a top-level window's client area (its inside, below the title bar) at a point of the
/// screen, placing it once more at its first showing as placeWindowFrame does.
void placeWindowClient(QWidget* window, QPoint clientTopLeft);

/// The place that centres a window of that whole size on the screen the window is on: the left
/// edge is half the width left over, in whole twips with the remainder dropped; the top likewise.
QPoint centredOnScreen(const QWidget* window, QSize wholeWindow);
