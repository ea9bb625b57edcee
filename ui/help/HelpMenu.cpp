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
    // The desktop opens it with its default handler; the outcome is not examined.
    m_opener->open(QUrl(HelpLinkTarget));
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
