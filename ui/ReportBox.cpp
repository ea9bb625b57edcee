#include "ReportBox.h"

#include <QLabel>
#include <QMessageBox>

#include <algorithm>
#include <utility>
#include <vector>

ReportBox::ReportBox(QWidget* owner) : QObject(owner), m_owner(owner) {}

void ReportBox::say(const QString& text) {
    if (m_silenced) {
        return;
    }
    if (m_up) {
        m_waiting << text;  // said when the box that is up is closed
        return;
    }
    m_up = true;
    show(text);
    // What came while it was up, in one box; and again for what comes while that one is up.
    while (!m_waiting.isEmpty() && !m_silenced) {
        showGathered(std::exchange(m_waiting, QStringList()));
    }
    m_waiting.clear();
    m_up = false;
}

void ReportBox::silence() {
    m_silenced = true;
    m_waiting.clear();
    if (m_box) {
        m_box->done(QMessageBox::Ok);
    }
}

QStringList ReportBox::distinct(const QStringList& texts) {
    // The same words more than once (a device failing at every try) are said once, counted.
    std::vector<std::pair<QString, int>> counted;
    for (const QString& text : texts) {
        auto it = std::find_if(counted.begin(), counted.end(),
                               [&](const auto& said) { return said.first == text; });
        if (it == counted.end()) {
            counted.emplace_back(text, 1);
        } else {
            ++it->second;
        }
    }
    QStringList reports;
    for (const auto& [text, times] : counted) {
        reports << (times == 1 ? text : tr("%1 (%2 times)").arg(text).arg(times));
    }
    return reports;
}

QString ReportBox::heading(const QStringList& texts) {
    return tr("While the last box was up, %1 more reports came:").arg(texts.size());
}

QString ReportBox::gathered(const QStringList& texts) {
    const QStringList reports = distinct(texts);
    if (reports.size() == 1) {
        return reports.first();
    }
    return heading(texts) + QStringLiteral("\n\n") + reports.join(QStringLiteral("\n\n"));
}

void ReportBox::show(const QString& text) {
    if (m_show) {
        m_show(text);
        return;
    }
    // A blank line parts what the user reads first from the technical detail after it.
    const qsizetype detail = text.indexOf(QStringLiteral("\n\n"));
    showBox(text.left(detail), detail >= 0 ? QStringList{text.mid(detail + 2)} : QStringList{});
}

void ReportBox::showGathered(const QStringList& texts) {
    const QStringList reports = distinct(texts);
    if (m_show || reports.size() == 1) {
        show(gathered(texts));
        return;
    }
    showBox(heading(texts), reports);
}

void ReportBox::showBox(const QString& head, const QStringList& detail) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmoro"), QString(), QMessageBox::Ok,
                    m_owner);
    m_box = &box;
    // The texts carry what other programs chose (device, client and port names), libraries'
    // error texts and addresses: shown as the characters they are, never read as markup, and
    // selectable, so that a name or an address can be copied.
    box.setTextFormat(Qt::PlainText);
    box.setText(head);
    const QString separator = QStringLiteral("\n\n");
    if (detail.size() > ListedReports) {
        // A box that lists them all would not fit on the screen: the first few, then the rest
        // (all of them) under "Show Details...".
        box.setInformativeText(QStringList(detail.mid(0, ListedReports)).join(separator) +
                               separator + tr("The rest is under Show Details."));
        box.setDetailedText(detail.join(separator));
    } else if (!detail.isEmpty()) {
        box.setInformativeText(detail.join(separator));
    }
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    for (auto* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);  // the informative text's label too
        if (!label->text().isEmpty()) {
            label->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
        }
    }
    box.exec();
}
