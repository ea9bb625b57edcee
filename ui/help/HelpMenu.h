#pragma once

#include "help/HelpLinks.h"
#include "help/quibra_about.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

class LinkOpener;
class QAction;
class QMenu;
class QWidget;

/// The main window's Help menu: the row of entries MnuHHelp(0) to MnuHHelp(8), the links they
/// open and the about box they show. It lives as long as the main window, that is for the whole
/// run, so HelpLinkIndex and HelpLinkTarget are the program's link state.
class HelpMenu : public QObject {
    Q_OBJECT

public:
    static constexpr int EntryCount = static_cast<int>(HelpEntries.size());
    /// The entry that shows the about box.
    static constexpr int AboutEntry =
        static_cast<int>(std::ranges::find(HelpEntries, HelpAction::ShowAbout, &HelpEntry::action) -
                         HelpEntries.begin());
    static_assert(AboutEntry < EntryCount, "the Help menu has an about entry");

    /// menu already holds the row's first entry, firstEntry, uncaptioned and hidden. window owns
    /// the about box.
    HelpMenu(QMenu* menu, QAction* firstEntry, QWidget* window);
    ~HelpMenu() override;

    /// Captions and shows the first entry, then creates the others in order. Run once.
    void BuildHelpMenu();
    void MnuHHelp_Click(int index);
    /// Opens the target of entry HelpLinkIndex.
    void OpenHelpLink();

    /// Replaces the desktop's opener; tests record the requests with their own.
    void setLinkOpener(std::unique_ptr<LinkOpener> opener);
    /// The about box while it exists (shown or hidden), else null.
    quibra_about* aboutBox() const { return m_about; }

    /// What the user is told when the desktop could not open address for the reason given: the
    /// address itself, so it can be copied, and for the manual its local file too.
    static QString notOpenedText(const QString& address, const QString& reason, bool manual);

signals:
    /// The desktop could not open the address last asked for; text says which and why.
    void linkNotOpened(const QString& text);

public:
    std::array<QAction*, EntryCount> MnuHHelp{};
    std::int16_t HelpLinkIndex = 0;  ///< the entry last chosen
    QString HelpLinkTarget;          ///< the address last opened

private:
    void showAbout();

    QMenu* m_menu;
    QWidget* m_window;
    std::unique_ptr<LinkOpener> m_opener;
    QPointer<quibra_about> m_about;
};
