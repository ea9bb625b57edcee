#pragma once

#include "channel/ChannelState.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

class KeyPanel;
class QMouseEvent;
class QWidget;

/// The 65-key keyboard inside its container panel, played by dragging across the keys. It knows
/// nothing of ports: it reports the notes to sound and release, and the window sends them.
///
/// Pressing a pointer button on a key starts a drag, which lasts until that button comes up.
/// Every pointer movement of the drag hit-tests the keys (black keys above white keys) and runs
/// the drag-over of the key under the pointer; the release runs the drop when it happens over a
/// key. The pointer shows the quaver drag icon for the length of the drag.
class Keyboard : public QObject {
    Q_OBJECT

public:
    static constexpr int KeyCount = 65;
    /// How long a key pressed through assistive technology sounds, as a click's would.
    static constexpr std::chrono::milliseconds PressLength{250};

    /// Builds the keys inside container.
    Keyboard(QWidget* container, const ChannelState& state);
    ~Keyboard() override;

    void PanelWhite_DragOver(int index);
    void PanelWhite_DragDrop(int index);
    /// Plays key index as a click on it does, for assistive technology's press: its note sounds
    /// at once, at the set octave and volume, and is released PressLength later on the channel
    /// it was played on. A drag's chord is left alone: it is not recorded into, and a note it
    /// holds is left for its drop to release.
    void pressKey(int index);

    /// Sets key index's look: down (no outer bevel) or up (raised). Out-of-range indexes are
    /// ignored.
    void setKeyDown(int index, bool down);
    bool isKeyDown(int index) const;
    /// Shows a note of the selected channel by its number: the key that plays it goes down or
    /// up. A note outside the keys' range shows nothing.
    void showNote(int note, bool down);

    /// Every note sounded since the last drop, in the order played; a key played twice is in it
    /// twice. It has no limit, so a drop always releases everything sounded.
    const std::vector<std::int16_t>& HeldNotes() const { return m_heldNotes; }
    /// Releases every held note on the channel it was played on, raises its key and empties the
    /// record: for an output about to close, which must not keep a note sounding. Keys pressed
    /// through assistive technology and still sounding are released too.
    void releaseHeldNotes();
    bool isDragging() const { return m_dragging; }
    /// Names every key, for assistive technology, by the note it plays now: the key's index plus
    /// the selected channel's base note. Called whenever either changes.
    void nameKeys();
    /// A note's name (0 to 127), middle C (60) being "C4": "C-1" for 0 up to "G9" for 127.
    static QString noteName(int note);
    /// The key under a point of the container, black keys first, or -1 for none.
    int keyAt(QPoint containerPoint) const;

    std::array<KeyPanel*, KeyCount> PanelWhite{};

signals:
    /// Sound this note now: the key's index plus the channel's base note.
    void notePlayed(std::int16_t note);
    /// Release this note now.
    void noteReleased(std::int16_t note);
    /// Release this note, played on channel, now.
    void noteReleasedOn(std::int16_t channel, std::int16_t note);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createKeys();
    int keyUnder(const QObject* watched, const QMouseEvent* event) const;
    void endDrag();
    void releasePressed(std::uint64_t press);
    bool dragHolds(std::int16_t channel, std::int16_t note) const;

    struct HitArea {
        int index = -1;
        QRect rect;
    };

    QWidget* m_container;
    std::array<HitArea, KeyCount> m_hitOrder{};
    const ChannelState& m_state;
    std::vector<std::int16_t> m_heldNotes;
    struct PlayedOn {
        std::int16_t channel;
        int index;
    };
    std::vector<PlayedOn> m_heldPlaces;  // beside each held note: its channel and key
    struct Pressed {
        std::uint64_t press;
        std::int16_t channel;
        std::int16_t note;
        int index;
    };
    std::vector<Pressed> m_pressed;  // keys pressed through assistive technology, still sounding
    std::uint64_t m_presses = 0;
    bool m_dragging = false;
    Qt::MouseButton m_dragButton = Qt::NoButton;
};
