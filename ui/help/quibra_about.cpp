#include "help/quibra_about.h"

#include "FormMetrics.h"
#include "WindowPlacement.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace {
constexpr TwipsGeometry ClientArea{1290, 2670, 8040, 3585};  // on the screen
constexpr TwipsGeometry Image1Geometry{15, 60, 4290, 3495};
constexpr std::array<TwipsGeometry, quibra_about::HotSpotCount> HotSpotGeometry{{
    {2730, 3060, 1515, 405},
    {2505, 1380, 1320, 810},
    {525, 1785, 285, 345},
    {1305, 1695, 330, 420},
}};
constexpr TwipsGeometry Text3Geometry{4425, 60, 1920, 960};
constexpr TwipsGeometry Text2Geometry{4500, 75, 3435, 2595};
constexpr TwipsGeometry Text1Geometry{4350, 2685, 1185, 825};
constexpr TwipsGeometry Label1Geometry{5565, 3300, 1140, 210};
constexpr TwipsGeometry Command1Geometry{6915, 3240, 1065, 315};

// What lies under each hot-spot in the picture: the keys, the sound module, the MIDI socket
// and the channel knob.
constexpr std::array<const char*, quibra_about::HotSpotCount> HotSpotTexts{
    "The keyboard: drag across its 65 keys to play.",
    "The built-in synthesizer: FluidSynth with a GM sound set.",
    "MIDI thru: the input is passed on to the output.",
    "Channel, volume, octave, patch and pan.",
};

// Song of Songs 4:16 and 5:1 in the Vulgate.
constexpr const char* Verse =
    "Surge, aquilo,\r\n"
    "et veni, auster;\r\n"
    "perfla hortum meum,\r\n"
    "et fluant aromata illius.\r\n"
    " \r\n"
    "Veniat dilectus meus in hortum suum,\r\n"
    "et comedat fructum pomorum suorum.\r\n"
    "Veni in hortum meum, soror mea sponsa;\r\n"
    "messui myrrham meam cum aromatibus meis;\r\n"
    "comedi favum cum melle meo;\r\n"
    "bibi vinum meum cum lacte meo.\r\n"
    "Comedite, amici, et bibite,\r\n"
    "et inebriamini, carissimi.\r\n";

constexpr const char* Notice = "\u00a9 The Velmoro developers. No warranty.";

// The box's face: dark, so that the white version label and the light description line read.
constexpr QRgb FaceColour = 0x1d2b64;
constexpr QRgb FaceTextColour = 0xF0F0F0;
constexpr QRgb Text3Colour = 0xE0E0E0;
// The notice's grey is a light one: the design's mid grey reads only 3.3 : 1 on the dark face,
// and text needs at least 4.5 : 1.
constexpr QRgb Text1Colour = 0xA8A8A8;

/// A borderless multi-line text box on the button-face colour, as the about box's texts are.
QTextEdit* textBox(QWidget* parent, const char* name, const TwipsGeometry& g) {
    auto* box = place(new QTextEdit(parent), name, g);
    box->setFrameShape(QFrame::NoFrame);
    box->setAcceptRichText(false);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->document()->setDocumentMargin(1);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    box->setPalette(palette);
    return box;
}

void setTextColour(QTextEdit* box, QRgb colour) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::Text, QColor(colour));
    box->setPalette(palette);
}

/// The verse and the notice need narrow letters: their lines must fit their boxes, and the
/// verse's first lines must clear Text3, which covers its top left corner.
QFont narrowFont() {
    QFont font = controlFont();
    font.setStretch(QFont::Condensed);
    return font;
}

void alignAllRight(QTextEdit* box) {
    QTextCursor cursor(box->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setAlignment(Qt::AlignRight);
    cursor.mergeBlockFormat(format);
}
}  // namespace

quibra_about::quibra_about(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("quibra_about"));
    setWindowTitle(QStringLiteral("About Velmoro..."));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(windowFont());
    setFixedSize(pixelSize(ClientArea.width, ClientArea.height));
    placeWindowClient(this, pixelRect(ClientArea).topLeft());
    // The box's own button face is its dark face, not the desktop's light one: the texts lying on
    // it are drawn in light colours.
    QPalette palette = this->palette();
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Button}) {
        palette.setColor(role, QColor(FaceColour));
    }
    for (const QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(role, QColor(FaceTextColour));
    }
    setPalette(palette);
    setAutoFillBackground(true);
    createControls();
    // The button, not the verse, takes the focus: no caret blinks in the text.
    Command1->setFocus();
}

void quibra_about::createControls() {
    // Created bottom to top: the hot-spots lie over the picture, Text3 over Text2.
    Image1 = place(new QLabel(this), "Image1", Image1Geometry);
    Image1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Image1->setLineWidth(1);
    Image1->setScaledContents(true);
    Image1->setPixmap(QPixmap(QStringLiteral(":/velmoro/about.jpg")));
    Image1->setMouseTracking(true);
    Image1->installEventFilter(this);

    for (int i = 0; i < HotSpotCount; ++i) {
        auto* spot = place(new QWidget(this), QStringLiteral("HotSpot(%1)").arg(i),
                           HotSpotGeometry[static_cast<std::size_t>(i)]);
        spot->setMouseTracking(true);
        spot->installEventFilter(this);
        HotSpot[static_cast<std::size_t>(i)] = spot;
    }

    Text2 = textBox(this, "Text2", Text2Geometry);
    Text2->setFont(narrowFont());
    Text2->setPlainText(verse());
    alignAllRight(Text2);
    Text2->viewport()->setMouseTracking(true);
    Text2->viewport()->installEventFilter(this);

    Text3 = textBox(this, "Text3", Text3Geometry);
    setTextColour(Text3, Text3Colour);

    Text1 = textBox(this, "Text1", Text1Geometry);
    setTextColour(Text1, Text1Colour);
    Text1->setFont(narrowFont());
    Text1->setPlainText(QString::fromUtf8(Notice));
    Text1->setReadOnly(true);

    Label1 = place(new QLabel(QStringLiteral("Velmoro v0.1"), this), "Label1", Label1Geometry);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignTop);
    Label1->setWordWrap(true);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::WindowText, Qt::white);
    Label1->setPalette(labelPalette);

    Command1 =
        place(new QPushButton(QStringLiteral("Velmoro!"), this), "Command1", Command1Geometry);
    connect(Command1, &QPushButton::clicked, this, &quibra_about::Command1_Click);
}

QString quibra_about::verse() {
    return QString::fromUtf8(Verse);
}

void quibra_about::Image1_MouseMove() {
    Text3->clear();
}

void quibra_about::Text2_MouseMove() {
    Text3->setPlainText(QStringLiteral("Canticum Canticorum"));
}

void quibra_about::HotSpot_MouseMove(int index) {
    Text3->setPlainText(QString::fromUtf8(HotSpotTexts[static_cast<std::size_t>(index)]));
}

void quibra_about::Command1_Click() {
    hide();
}

bool quibra_about::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        if (watched == Image1) {
            Image1_MouseMove();
        } else if (watched == Text2->viewport()) {
            Text2_MouseMove();
        } else {
            for (int i = 0; i < HotSpotCount; ++i) {
                if (watched == HotSpot[static_cast<std::size_t>(i)]) {
                    HotSpot_MouseMove(i);
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void quibra_about::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit closed();
    }
}
