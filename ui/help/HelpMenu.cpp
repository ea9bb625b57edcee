#include "help/HelpMenu.h"

#include "help/DesktopLinkOpener.h"
#include "help/HelpLinks.h"
#include "help/quibra_about.h"

#include <QAction>
#include <QMenu>
#include <QUrl>

namespace {
const HelpEntry& entryAt(int index) {
    return HelpEntries[static_cast<std::size_t>(index)];
}

void setCaption(QAction* entry, std::string_view caption) {
    // A caption of a single dash makes the entry a separator line, still one of the row. It
    // keeps no text, which some styles would print beside the line.
    const bool separator = caption == "-";
    entry->setSeparator(separator);
    entry->setText(separator
                       ? QString()
                       : QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}
}  // namespace

HelpMenu::HelpMenu(QMenu* menu, QAction* firstEntry, QWidget* window)
    : QObject(window),
      m_menu(menu),
      m_window(window),
      m_opener(std::make_unique<DesktopLinkOpener>()) {
    MnuHHelp[0] = firstEntry;
    connect(firstEntry, &QAction::triggered, this, [this] { MnuHHelp_Click(0); });
}

HelpMenu::~HelpMenu() = default;

void HelpMenu::BuildHelpMenu() {
    setCaption(MnuHHelp[0], entryAt(0).caption);
    MnuHHelp[0]->setVisible(true);
    for (int k = 1; k < EntryCount; ++k) {
        auto* entry = new QAction(m_menu);
        entry->setObjectName(QStringLiteral("MnuHHelp(%1)").arg(k));
        m_menu->addAction(entry);
        MnuHHelp[static_cast<std::size_t>(k)] = entry;
        setCaption(entry, entryAt(k).caption);
        entry->setVisible(true);
        connect(entry, &QAction::triggered, this, [this, k] { MnuHHelp_Click(k); });
    }
}

void HelpMenu::MnuHHelp_Click(int index) {
    if (index < 0 || index >= EntryCount) {
        return;
    }
    if (entryAt(index).action == HelpAction::ShowAbout) {
        showAbout();
    } else {
        HelpLinkIndex = static_cast<std::int16_t>(index);
        OpenHelpLink();
    }
}

void HelpMenu::OpenHelpLink() {
    // The entry's target; an entry without one (a separator) leaves the last target.
    if (HelpLinkIndex >= 0 && HelpLinkIndex < EntryCount) {
        const HelpEntry& entry = entryAt(HelpLinkIndex);
        if (entry.action == HelpAction::OpenManual) {
            HelpLinkTarget = manualAddress();
        } else if (entry.action == HelpAction::OpenAddress) {
            HelpLinkTarget =
                QString::fromUtf8(entry.target.data(), static_cast<qsizetype>(entry.target.size()));
        }
    }
    // The desktop opens it with its default handler. A click that silently does nothing would
    // pass a failure off as success: when it cannot be opened the user is told which address
    // it was, and for the manual where its file lies.
    const bool manual = HelpLinkIndex >= 0 && HelpLinkIndex < EntryCount &&
                        entryAt(HelpLinkIndex).action == HelpAction::OpenManual;
    m_opener->open(QUrl(HelpLinkTarget), [menu = QPointer<HelpMenu>(this), address = HelpLinkTarget,
                                          manual](const QString& reason) {
        if (menu) {
            emit menu->linkNotOpened(notOpenedText(address, reason, manual));
        }
    });
}

QString HelpMenu::notOpenedText(const QString& address, const QString& reason, bool manual) {
    // A blank line parts what the box says first from its detail.
    QString text = tr("The desktop could not open this address:\n%1\n\n").arg(address);
    if (manual) {
        text += tr("The manual is the file %1, which a web browser can open.\n\n")
                    .arg(QUrl(address).toLocalFile());
    }
    return text + reason;
}

void HelpMenu::setLinkOpener(std::unique_ptr<LinkOpener> opener) {
    m_opener = std::move(opener);
}

void HelpMenu::showAbout() {
    if (!m_about) {
        m_about = new quibra_about(m_window);
        // Closed with its close box it is on its way out: the next showing makes a new one.
        connect(m_about, &quibra_about::closed, this, [this] { m_about = nullptr; });
    }
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}
