#include "main/ChannelControls.h"

#include "FormMetrics.h"
#include "channel/OutgoingMessages.h"
#include "channel/PatchNames.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "main/ValueBox.h"

#include <QGroupBox>
#include <QLabel>

namespace {
// Each geometry gives left, top, width and height.
constexpr TwipsGeometry Frame1Geometry{30, 90, 9375, 975};  // inside the window's client area
// Inside the frame, in twips.
constexpr TwipsGeometry Label1Geometry{120, 270, 1215, 255};
constexpr TwipsGeometry MidiChannelOutLabelGeometry{1350, 270, 405, 255};
constexpr TwipsGeometry ScrollMIDIChannelGeometry{90, 615, 1770, 150};
constexpr TwipsGeometry Label2Geometry{2160, 270, 675, 255};
constexpr TwipsGeometry LabelVolumeGeometry{2820, 270, 585, 255};
constexpr TwipsGeometry ScrollVolumeGeometry{2040, 615, 1770, 150};
constexpr TwipsGeometry Label3Geometry{3930, 270, 645, 255};
constexpr TwipsGeometry LabelOctaveGeometry{4560, 270, 405, 255};
constexpr TwipsGeometry ScrollOctaveGeometry{3930, 615, 1305, 150};
constexpr TwipsGeometry Label4Geometry{5460, 270, 645, 255};
constexpr TwipsGeometry ComboPatchGeometry{5460, 510, 2295, 315};
constexpr TwipsGeometry Label5Geometry{8130, 315, 1005, 255};
constexpr TwipsGeometry ScrollPanGeometry{7980, 600, 1305, 150};

// Holds only what differs between the bars: bar() gives them all the minimum 0 and the single step
// 1.
struct BarRange {
    int maximum, largeStep;
};
// Channels count from 0 here, as the value also indexes the per-channel arrays; only the display
// adds one.
constexpr BarRange ChannelRange{15, 1};
constexpr BarRange VolumeRange{127, 1};
// With 3 as the top octave the base note reaches 36, so the keyboard's last key, index 64, plays
// note 100, within MIDI's limit of 127.
constexpr BarRange OctaveRange{3, 1};
constexpr BarRange PanRange{127, 10};

QLabel* label(QWidget* frame, const char* name, const char* text, const TwipsGeometry& g) {
    return place(new QLabel(QString::fromLatin1(text), frame), name, g);
}

// The design text stands in the box until the matching handling method first writes a number
// there.
QLabel* valueBox(QWidget* frame, const char* name, const char* designText, const TwipsGeometry& g) {
    return place(new ValueBox(QString::fromLatin1(designText), frame), name, g);
}

ScrollBar* bar(QWidget* frame, const char* name, const BarRange& range, const TwipsGeometry& g) {
    auto* result = place(new ScrollBar(frame), name, g);
    result->setRange(0, range.maximum);
    result->setSingleStep(1);
    result->setPageStep(range.largeStep);
    return result;
}

// A number as the handlers write it: a space where a minus sign would stand.
QString numberText(int value) {
    // QString::number writes the minus sign itself, so only zero and above get the space: 7
    // becomes " 7", -7 stays "-7".
    const QString digits = QString::number(value);
    return value < 0 ? digits : QLatin1Char(' ') + digits;
}
}  // namespace

// The client widget becomes the Qt parent and so deletes this object. State and output are kept as
// references and must outlive it.
ChannelControls::ChannelControls(QWidget* client, ChannelState& state, MidiOutput& output)
    : QObject(client), m_state(state), m_output(output) {
    Frame1 = place(new QGroupBox(client), "Frame1", Frame1Geometry);
    createControls(Frame1);

    // Connected only after createControls, so setting up ranges and texts runs no handler, and a
    // handler finds every control it uses already created.
    connect(ScrollMIDIChannel, &ScrollBar::Change, this,
            &ChannelControls::ScrollMIDIChannel_Change);
    connect(ScrollMIDIChannel, &ScrollBar::Scroll, this,
            &ChannelControls::ScrollMIDIChannel_Scroll);
    connect(ScrollVolume, &ScrollBar::Change, this, &ChannelControls::ScrollVolume_Change);
    connect(ScrollVolume, &ScrollBar::Scroll, this, &ChannelControls::ScrollVolume_Scroll);
    connect(ScrollOctave, &ScrollBar::Change, this, &ChannelControls::ScrollOctave_Change);
    connect(ScrollOctave, &ScrollBar::Scroll, this, &ChannelControls::ScrollOctave_Scroll);
    connect(ScrollPan, &ScrollBar::Change, this, &ChannelControls::ScrollPan_Change);
    connect(ScrollPan, &ScrollBar::Scroll, this, &ChannelControls::ScrollPan_Scroll);
    connect(ComboPatch, &PatchComboBox::Click, this, &ChannelControls::ComboPatch_Click);
}

// Qt's default tab order follows creation order, so moving these blocks also changes how the Tab
// key walks through the frame.
void ChannelControls::createControls(QWidget* frame) {
    Label1 = label(frame, "Label1", "MIDI Channel", Label1Geometry);
    MidiChannelOutLabel = valueBox(frame, "MidiChannelOutLabel", "1", MidiChannelOutLabelGeometry);
    ScrollMIDIChannel = bar(frame, "ScrollMIDIChannel", ChannelRange, ScrollMIDIChannelGeometry);
    Label2 = label(frame, "Label2", "Volume", Label2Geometry);
    LabelVolume = valueBox(frame, "LabelVolume", "100", LabelVolumeGeometry);
    ScrollVolume = bar(frame, "ScrollVolume", VolumeRange, ScrollVolumeGeometry);
    Label3 = label(frame, "Label3", "Octave", Label3Geometry);
    LabelOctave = valueBox(frame, "LabelOctave", "0", LabelOctaveGeometry);
    ScrollOctave = bar(frame, "ScrollOctave", OctaveRange, ScrollOctaveGeometry);
    Label4 = label(frame, "Label4", "Patch", Label4Geometry);

    ComboPatch = place(new PatchComboBox(frame), "ComboPatch", ComboPatchGeometry);
    ComboPatch->setMaxVisibleItems(16);
    QPalette palette = ComboPatch->palette();
    // Background and text colours are set together: with white alone, a dark desktop theme's light
    // text would be unreadable.
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::Button, QPalette::Window}) {
        palette.setColor(role, Qt::white);
    }
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) {
        palette.setColor(role, Qt::black);
    }
    ComboPatch->setPalette(palette);

    Label5 = label(frame, "Label5", "L - Pan - R", Label5Geometry);
    ScrollPan = bar(frame, "ScrollPan", PanRange, ScrollPanGeometry);

    // For assistive technology: each control by what it sets, the channel as its box shows it.
    // A label names its control too (a drop-down list on Linux is named by its entry, and by
    // its label through that relation); the pan bar's "L - Pan - R" says less than "Pan".
    Frame1->setAccessibleName(QStringLiteral("Channel controls"));
    ScrollMIDIChannel->setShownOffset(1);
    Label1->setBuddy(ScrollMIDIChannel);
    Label2->setBuddy(ScrollVolume);
    Label3->setBuddy(ScrollOctave);
    Label4->setBuddy(ComboPatch);
    ScrollMIDIChannel->setAccessibleName(QStringLiteral("MIDI Channel"));
    ScrollVolume->setAccessibleName(QStringLiteral("Volume"));
    ScrollOctave->setAccessibleName(QStringLiteral("Octave"));
    ComboPatch->setAccessibleName(QStringLiteral("Patch"));
    ScrollPan->setAccessibleName(QStringLiteral("Pan"));
}

// An entry's position is the patch number that ComboPatch_Click stores, so the names must stay in
// patch order. A second call would append them all again.
void ChannelControls::fillPatchList() {
    for (const char* name : PatchNames) {
        ComboPatch->addItem(QString::fromLatin1(name));
    }
}

void ChannelControls::sendChannelState() {
    // The bars are never read back: the pan bar may still stand where another channel left it,
    // and the stored pan is what this channel plays with.
    sendProgramChange(m_output, m_state);
    sendPan(m_output, m_state);
}

// Change and Scroll of a bar share one handling method, so the state follows the bar whichever
// signal it emits.
void ChannelControls::ScrollMIDIChannel_Change() {
    channelHandling(ScrollMIDIChannel->Value());
}
void ChannelControls::ScrollMIDIChannel_Scroll() {
    channelHandling(ScrollMIDIChannel->Value());
}
void ChannelControls::ScrollVolume_Change() {
    volumeHandling(ScrollVolume->Value());
}
void ChannelControls::ScrollVolume_Scroll() {
    volumeHandling(ScrollVolume->Value());
}
void ChannelControls::ScrollOctave_Change() {
    octaveHandling(ScrollOctave->Value());
}
void ChannelControls::ScrollOctave_Scroll() {
    octaveHandling(ScrollOctave->Value());
}
void ChannelControls::ScrollPan_Change() {
    panHandling(ScrollPan->Value());
}
void ChannelControls::ScrollPan_Scroll() {
    panHandling(ScrollPan->Value());
}

// CurrentChannel must change before the list does: selecting an entry can run ComboPatch_Click,
// which stores the patch under CurrentChannel and would otherwise overwrite the old channel's.
// Value 9 is shown as " 10".
void ChannelControls::channelHandling(int v) {
    m_state.CurrentChannel = static_cast<std::int16_t>(v);
    MidiChannelOutLabel->setText(numberText(v + 1));
    // As a list selecting its current entry again changes nothing, the patch handling runs only
    // when the new channel's patch is another entry: a patch that something else set on the
    // synthesizer for that channel is not overridden. The other bars keep their positions.
    ComboPatch->select(m_state.ChannelPatch[v], PatchComboBox::IfAlreadySelected::Quiet);
    // Emitted last, so that receivers see the list and the state already switched over.
    emit channelSelected();
}

// The volume is a single value for all channels, and no message goes out here.
void ChannelControls::volumeHandling(int v) {
    m_state.CurrentVolume = static_cast<std::int16_t>(v);
    LabelVolume->setText(numberText(v));
}

// Twelve semitones make an octave, so 2 stores base note 24 for the current channel alone. The
// store comes before the signal, whose receivers may read it.
void ChannelControls::octaveHandling(int v) {
    LabelOctave->setText(numberText(v));
    m_state.ChannelBaseNote[m_state.CurrentChannel] = static_cast<std::int16_t>(v * 12);
    emit octaveSet();
}

// sendPan gets no pan value of its own, so the new one has to be in the state first.
void ChannelControls::panHandling(int v) {
    const std::int16_t c = m_state.CurrentChannel;
    m_state.ChannelPan[c] = static_cast<std::int16_t>(v);
    sendPan(m_output, m_state);
}

// Also called directly by sendChannelState, so it reads the list itself and may find no selection,
// which Qt reports as -1; that must not be stored as a patch.
void ChannelControls::ComboPatch_Click() {
    const int p = ComboPatch->currentIndex();
    if (p < 0) {
        return;  // nothing selected
    }
    m_state.ChannelPatch[m_state.CurrentChannel] = static_cast<std::int16_t>(p);
    sendProgramChange(m_output, m_state);
}
