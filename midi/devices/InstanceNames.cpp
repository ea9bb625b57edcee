/*
 * Builds and parses the names of numbered copies: numberOf() undoes what nth() builds and also
 * accepts a dash with digits, while firstFree() tries nth() from 1 upwards.
 */
#include "devices/InstanceNames.h"

#include <algorithm>

namespace InstanceNames {

QString nth(const QString& base, int n) {
    return n <= 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n);
}

int numberOf(const QString& client, const QString& base) {
    if (client == base) {
        return 1;
    }
    if (!client.startsWith(base) || client.size() <= base.size() + 1) {
        return 0;
    }
    const QString rest = client.mid(base.size());
    const auto digits = [](QStringView text) {
        return !text.isEmpty() &&
               std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    };
    if (rest.startsWith(QStringLiteral(" (")) && rest.endsWith(QLatin1Char(')'))) {
        // Drops the space and both brackets: " (3)" has 4 characters, so one is taken, "3".
        const QStringView number = QStringView(rest).mid(2, rest.size() - 3);
        bool ok = false;
        const int n = number.toInt(&ok);
        // Building the name again turns away other spellings, such as "(03)".
        return digits(number) && ok && n >= 2 && nth(base, n) == client ? n : 0;
    }
    if (rest.startsWith(QLatin1Char('-')) && digits(QStringView(rest).mid(1))) {
        // "-01" gives 2; "-00" would give 1, the number of base itself, and is raised to 2.
        return std::max(2, QStringView(rest).mid(1).toInt() + 1);  // JACK's "-01": the second
    }
    return 0;
}

QString firstFree(const QString& base, const std::function<bool(const QString&)>& isTaken) {
    for (int n = 1; n <= MostInstances; ++n) {
        QString name = nth(base, n);
        if (!isTaken(name)) {
            return name;
        }
    }
    return {};
}

}  // namespace InstanceNames
