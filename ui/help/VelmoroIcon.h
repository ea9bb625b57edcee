#pragma once

#include <QIcon>

/// The program's 16 x 16 icon, which every one of its windows shows.
QIcon velmoroIcon();
