/*
 * Loads the windows' shared icon from the Qt resource system.
 */
#include "help/VelmoroIcon.h"

QIcon velmoroIcon() {
    return QIcon(QStringLiteral(":/velmoro/velmoro-16.png"));
}
