#pragma once

#include <QWidget>

#include <array>

class QLabel;
class QPushButton;
class QTextEdit;

/// The about box: name and version, a picture whose parts describe themselves in Text3 as the
/// pointer moves over them, and a Latin verse. Its button hides it, its close box destroys it.
class quibra_about : public QWidget {
    Q_OBJECT

public:
    static constexpr int HotSpotCount = 4;

    explicit quibra_about(QWidget* parent = nullptr);

    /// The Latin verse Text2 starts with: thirteen lines, each ending in CR LF.
    static QString verse();

    void Image1_MouseMove();
    void Text2_MouseMove();
    void HotSpot_MouseMove(int index);
    void Command1_Click();

    QLabel* Image1;
    /// Invisible areas over parts of the picture.
    std::array<QWidget*, HotSpotCount> HotSpot{};
    QTextEdit* Text3;
    QTextEdit* Text2;
    QTextEdit* Text1;
    QLabel* Label1;
    QPushButton* Command1;

signals:
    /// The close box was used; the window is deleted right after.
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
};
