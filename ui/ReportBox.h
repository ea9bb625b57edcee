#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QMessageBox;
class QWidget;

/// The message box that tells the user what went wrong, titled "Velmoro" with one OK button.
/// At most one is on screen at a time: reports of any kind that come while it is up are
/// gathered, and said together in one box once it is closed.
class ReportBox : public QObject {
    Q_OBJECT

public:
    /// How many gathered reports a box lists itself; the rest are under "Show Details...".
    static constexpr int ListedReports = 5;

    /// owner: the window the boxes are modal to.
    explicit ReportBox(QWidget* owner);

    /// Says text in a box and waits until the user closes it, then says what was gathered
    /// meanwhile; while a box is up, only gathers it. A blank line in text parts what the box
    /// says first from its detail.
    void say(const QString& text);
    /// Whether a box is up now.
    bool isUp() const { return m_up; }
    /// From now on nothing more is said: the box that is up closes, and what was gathered is
    /// dropped. For the end of the program.
    void silence();

    /// How the box is shown; tests replace the modal message box, nullptr brings it back.
    void setShow(std::function<void(const QString&)> show) { m_show = std::move(show); }

    /// The one text that says every report of texts, in order: the same words repeated are
    /// said once, with how often they came.
    static QString gathered(const QStringList& texts);

private:
    /// The reports of texts as a gathered box lists them: each once, with how often it came.
    static QStringList distinct(const QStringList& texts);
    static QString heading(const QStringList& texts);
    void show(const QString& text);
    void showGathered(const QStringList& texts);
    /// head first; detail, a report's own, or the reports gathered, after it.
    void showBox(const QString& head, const QStringList& detail);

    QWidget* m_owner;
    std::function<void(const QString&)> m_show;
    QStringList m_waiting;
    bool m_up = false;
    bool m_silenced = false;
    QPointer<QMessageBox> m_box;
};
