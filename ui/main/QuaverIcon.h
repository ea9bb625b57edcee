#pragma once

#include <QCursor>
#include <QPixmap>

/// The 32 x 32 drag icon of the keyboard: a black eighth note (quaver), drawn here.
QPixmap quaverPixmap();
/// The pointer shown for the length of a keyboard drag; its hot spot is the icon's centre.
QCursor quaverCursor();
