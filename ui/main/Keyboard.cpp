#include "main/Keyboard.h"

#include "FormMetrics.h"
#include "main/KeyPanel.h"
#include "main/QuaverIcon.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

namespace {
struct KeyEdge {
    int index;
    int left;  // twips inside the container
};

// Left edges of the white keys: 90 + 180 per white key, less 15 twips from key 29 on and less
// 30 from key 45 on.
// clang-format off
constexpr std::array<KeyEdge, 38> WhiteKeyEdges{{
    {0, 90},    {2, 270},   {4, 450},   {5, 630},   {7, 810},   {9, 990},   {11, 1170},
    {12, 1350}, {14, 1530}, {16, 1710}, {17, 1890}, {19, 2070}, {21, 2250}, {23, 2430},
    {24, 2610}, {26, 2790}, {28, 2970}, {29, 3135}, {31, 3315}, {33, 3495}, {35, 3675},
    {36, 3855}, {38, 4035}, {40, 4215}, {41, 4395}, {43, 4575}, {45, 4740}, {47, 4920},
    {48, 5100}, {50, 5280}, {52, 5460}, {53, 5640}, {55, 5820}, {57, 6000}, {59, 6180},
    {60, 6360}, {62, 6540}, {64, 6720},
}};
// clang-format on

// Left edges of the black keys. Key 46 stands at 5025, not centred between 45 and 47.
// clang-format off
constexpr std::array<KeyEdge, 27> BlackKeyEdges{{
    {1, 195},   {3, 360},   {6, 735},   {8, 900},   {10, 1095}, {13, 1455}, {15, 1635},
    {18, 1980}, {20, 2160}, {22, 2340}, {25, 2715}, {27, 2895}, {30, 3240}, {32, 3420},
    {34, 3600}, {37, 3960}, {39, 4140}, {42, 4515}, {44, 4695}, {46, 5025}, {49, 5220},
    {51, 5400}, {54, 5745}, {56, 5940}, {58, 6120}, {61, 6480}, {63, 6660},
}};
// clang-format on

constexpr int KeyTop = 90;
constexpr int WhiteKeyWidth = 195;
constexpr int WhiteKeyHeight = 495;
constexpr int BlackKeyWidth = 135;
constexpr int BlackKeyHeight = 300;

constexpr bool isWhiteKey(int index) {
    switch (index % 12) {
        // clang-format off
        case 0: case 2: case 4: case 5: case 7: case 9: case 11:
            // clang-format on
            return true;
        default:
            return false;
    }
}

// Each table holds exactly the keys of its colour, in index order, and together they hold all.
template <std::size_t N>
constexpr bool holdsColour(const std::array<KeyEdge, N>& edges, bool white) {
    int previous = -1;
    for (const KeyEdge& edge : edges) {
        if (edge.index <= previous || edge.index >= Keyboard::KeyCount ||
            isWhiteKey(edge.index) != white) {
            return false;
        }
        previous = edge.index;
    }
    return true;
}
static_assert(holdsColour(WhiteKeyEdges, true) && holdsColour(BlackKeyEdges, false));
static_assert(WhiteKeyEdges.size() + BlackKeyEdges.size() == Keyboard::KeyCount);
}  // namespace

Keyboard::Keyboard(QWidget* container, const ChannelState& state)
    : QObject(container), m_container(container), m_state(state) {
    createKeys();
    nameKeys();
}

Keyboard::~Keyboard() {
    if (m_dragging) {
        QApplication::restoreOverrideCursor();
    }
}

void Keyboard::createKeys() {
    // White keys first, so that the black keys lie above them.
    for (const KeyEdge& edge : WhiteKeyEdges) {
        auto* key = new KeyPanel(edge.index, QColor(0xFF, 0xFF, 0xFF), m_container);
        key->setGeometry(pixelRect({edge.left, KeyTop, WhiteKeyWidth, WhiteKeyHeight}));
        PanelWhite[static_cast<std::size_t>(edge.index)] = key;
    }
    for (const KeyEdge& edge : BlackKeyEdges) {
        auto* key = new KeyPanel(edge.index, QColor(0x00, 0x00, 0x00), m_container);
        key->setGeometry(pixelRect({edge.left, KeyTop, BlackKeyWidth, BlackKeyHeight}));
        PanelWhite[static_cast<std::size_t>(edge.index)] = key;
    }
    // Hit-testing runs at every pointer move of a drag: black keys first, as they lie above.
    std::size_t next = 0;
    const auto addHitArea = [&](const KeyEdge& edge) {
        m_hitOrder[next++] = {edge.index,
                              PanelWhite[static_cast<std::size_t>(edge.index)]->geometry()};
    };
    std::for_each(BlackKeyEdges.begin(), BlackKeyEdges.end(), addHitArea);
    std::for_each(WhiteKeyEdges.begin(), WhiteKeyEdges.end(), addHitArea);
    for (int index = 0; index < KeyCount; ++index) {
        KeyPanel* key = PanelWhite[static_cast<std::size_t>(index)];
        key->setObjectName(QStringLiteral("PanelWhite(%1)").arg(index));
        key->installEventFilter(this);
        connect(key, &KeyPanel::pressAsked, this, [this, index] { pressKey(index); });
    }
}

void Keyboard::PanelWhite_DragOver(int index) {
    const std::int16_t c = m_state.CurrentChannel;
    const auto n = static_cast<std::int16_t>(index + m_state.ChannelBaseNote[c]);
    if (!m_heldNotes.empty() && n == m_heldNotes.back()) {
        return;  // still on the key last played
    }
    setKeyDown(index, true);
    emit notePlayed(n);
    m_heldNotes.push_back(n);
    m_heldPlaces.push_back({c, index});
}

void Keyboard::PanelWhite_DragDrop(int) {
    for (const std::int16_t note : m_heldNotes) {
        emit noteReleased(note);
        showNote(note, false);
    }
    m_heldNotes.clear();
    m_heldPlaces.clear();
}

void Keyboard::pressKey(int index) {
    if (index < 0 || index >= KeyCount) {
        return;
    }
    const std::int16_t c = m_state.CurrentChannel;
    const auto n = static_cast<std::int16_t>(index + m_state.ChannelBaseNote[c]);
    setKeyDown(index, true);
    emit notePlayed(n);
    const std::uint64_t press = ++m_presses;
    m_pressed.push_back({press, c, n, index});
    QTimer::singleShot(PressLength, this, [this, press] { releasePressed(press); });
}

void Keyboard::releasePressed(std::uint64_t press) {
    const auto it = std::ranges::find(m_pressed, press, &Pressed::press);
    if (it == m_pressed.end()) {
        return;  // released already, with the held notes
    }
    const Pressed pressed = *it;
    m_pressed.erase(it);
    if (!dragHolds(pressed.channel, pressed.note)) {
        emit noteReleasedOn(pressed.channel, pressed.note);
    }
    const bool stillDown =
        std::ranges::find(m_heldPlaces, pressed.index, &PlayedOn::index) != m_heldPlaces.end() ||
        std::ranges::find(m_pressed, pressed.index, &Pressed::index) != m_pressed.end();
    if (!stillDown) {
        setKeyDown(pressed.index, false);
    }
}

bool Keyboard::dragHolds(std::int16_t channel, std::int16_t note) const {
    for (std::size_t k = 0; k < m_heldNotes.size(); ++k) {
        if (m_heldNotes[k] == note && m_heldPlaces[k].channel == channel) {
            return true;
        }
    }
    return false;
}

void Keyboard::releaseHeldNotes() {
    for (const Pressed& pressed : m_pressed) {
        if (!dragHolds(pressed.channel, pressed.note)) {
            emit noteReleasedOn(pressed.channel, pressed.note);
        }
        setKeyDown(pressed.index, false);
    }
    m_pressed.clear();
    for (std::size_t k = 0; k < m_heldNotes.size(); ++k) {
        emit noteReleasedOn(m_heldPlaces[k].channel, m_heldNotes[k]);
        setKeyDown(m_heldPlaces[k].index, false);
    }
    m_heldNotes.clear();
    m_heldPlaces.clear();
}

void Keyboard::setKeyDown(int index, bool down) {
    if (index < 0 || index >= KeyCount) {
        return;
    }
    PanelWhite[static_cast<std::size_t>(index)]->setBevelOuter(down ? KeyPanel::BevelNone
                                                                    : KeyPanel::BevelRaised);
}

void Keyboard::showNote(int note, bool down) {
    const int base = m_state.ChannelBaseNote[static_cast<std::size_t>(m_state.CurrentChannel)];
    setKeyDown(note - base, down);  // out of range: ignored
}

void Keyboard::nameKeys() {
    const int base = m_state.ChannelBaseNote[static_cast<std::size_t>(m_state.CurrentChannel)];
    for (int index = 0; index < KeyCount; ++index) {
        PanelWhite[static_cast<std::size_t>(index)]->setAccessibleName(noteName(base + index));
    }
}

QString Keyboard::noteName(int note) {
    static constexpr std::array<const char16_t*, 12> Names{
        u"C",       u"C\u266F", u"D",       u"D\u266F", u"E",       u"F",
        u"F\u266F", u"G",       u"G\u266F", u"A",       u"A\u266F", u"B"};
    return QString::fromUtf16(Names[static_cast<std::size_t>(note % 12)]) +
           QString::number(note / 12 - 1);
}

bool Keyboard::isKeyDown(int index) const {
    if (index < 0 || index >= KeyCount) {
        return false;
    }
    return PanelWhite[static_cast<std::size_t>(index)]->isDown();
}

int Keyboard::keyAt(QPoint containerPoint) const {
    for (const HitArea& area : m_hitOrder) {
        if (area.rect.contains(containerPoint)) {
            return area.index;
        }
    }
    return -1;
}

int Keyboard::keyUnder(const QObject* watched, const QMouseEvent* event) const {
    // Every key is a child of the container, so the pointer's place in the container is the
    // key's position plus the event's; no trip through global coordinates on every move.
    const auto* key = static_cast<const QWidget*>(watched);
    return keyAt(key->pos() + event->position().toPoint());
}

bool Keyboard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_container->window()) {
        if (event->type() == QEvent::WindowBlocked && m_dragging) {
            // The release will go to the modal window or be lost: the drag ends here, off the
            // keys, and its notes go on sounding until the next drop.
            endDrag();
        }
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (m_dragging) {
                if (mouse->button() != m_dragButton && (mouse->buttons() & m_dragButton)) {
                    return true;  // another button during a drag changes nothing
                }
                // The drag's own button went down again, so its release went elsewhere: that
                // drag ended off the keys, and this press begins the next one.
                endDrag();
            }
            m_dragging = true;
            m_dragButton = mouse->button();
            QApplication::setOverrideCursor(quaverCursor());
            // A modal window (a message box) that opens now takes the button's release.
            m_container->window()->installEventFilter(this);
            // The key pressed sounds at once, so that a plain click plays it.
            const int key = keyUnder(watched, mouse);
            if (key >= 0) {
                PanelWhite_DragOver(key);
            }
            return true;
        }
        case QEvent::MouseMove: {
            if (!m_dragging) {
                break;
            }
            auto* mouse = static_cast<QMouseEvent*>(event);
            const int key = keyUnder(watched, mouse);
            if (key >= 0) {
                PanelWhite_DragOver(key);
            }
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!m_dragging || mouse->button() != m_dragButton) {
                return m_dragging;
            }
            endDrag();
            const int key = keyUnder(watched, mouse);
            if (key >= 0) {
                PanelWhite_DragDrop(key);
            }
            return true;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void Keyboard::endDrag() {
    m_container->window()->removeEventFilter(this);
    m_dragging = false;
    m_dragButton = Qt::NoButton;
    QApplication::restoreOverrideCursor();
}
