/*
 * Shows a frameless, always-on-top, translucent bar with the latest translation, an optional
 * source line, dimmer earlier translations, a small status text and a start/stop button with a
 * menu. Setters store the caption state and call Place, which fits the bar to its content. Place
 * sets the width from the rest rectangle through Grown, wraps and pages the text with ShowText,
 * fills the history with ShowHistory, and then grows the height from ContentHeight. Dragging moves
 * or resizes the rest rectangle FRest, which is reported on release. Button and menu actions are
 * only passed on through the OnControl callbacks.
 */
#include "app/klvTranslatorControls.h"

#include <algorithm>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/klvSvgPicture.h"

namespace klv {

namespace {

// Space above and below the translation's lines.
constexpr int TextPadding = 6;
// This is the gap between the text column, the status label and the button; TextWidth subtracts it
// twice, once for each of the two gaps.
constexpr int LayoutSpacing = 4;

// Only the WindowText role is changed, on a copy of the label's palette, so its other colours stay
// as they were.
void SetTextColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

// Where each line of Text starts when wrapped at word boundaries to Width with Font, as a label
// wraps it (line breaks in the text end lines too).
std::vector<int> LineStarts(const QString& aText, const QFont& font, int width) {
  QString text = aText;
  text.replace(QLatin1Char('\n'), QChar::LineSeparator); // same length: the indexes hold
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  // One start index per wrapped line, in the text's own indexes, so ShowText can cut a page out of
  // the caption at them.
  std::vector<int> starts;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  return starts;
}

} // namespace

// The labels are stacked in a column beside the status label and the button. ApplyFonts and
// SetImageIndex run last because they use those widgets.
TklvTranslatorControls::TklvTranslatorControls(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Translator - Controls"));
  setObjectName(QStringLiteral("FRMOpenAITranslator_Controls"));
  // The background is painted translucent; the text stays opaque, so it stands out from what is
  // behind the bar.
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  resize(296, BarHeight);

  // Index 0 is the start picture and 1 the stop picture; SetListening chooses between them through
  // SetImageIndex.
  FImages[0] = LoadSvgPicture(QStringLiteral(":/icons/button-start.svg"), 48, 48);
  FImages[1] = LoadSvgPicture(QStringLiteral(":/icons/button-stop.svg"), 48, 48);

  // Earlier translations: dimmer lines above the latest, hidden while there are none.
  FHistoryLabel = new QLabel(this);
  FHistoryLabel->setObjectName(QStringLiteral("lblHistory"));
  FHistoryLabel->setTextFormat(Qt::PlainText);
  // With an ignored width policy the bar's width decides the label's width, not the text. The
  // fixed height is set by ShowHistory.
  FHistoryLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FHistoryLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  SetTextColor(FHistoryLabel, QColor(0xa8, 0xa8, 0xa8));
  FHistoryLabel->hide();

  // The source transcript: a smaller line above the translation, hidden unless asked for.
  FSourceLabel = new QLabel(this);
  FSourceLabel->setObjectName(QStringLiteral("lblSource"));
  FSourceLabel->setTextFormat(Qt::PlainText);
  FSourceLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FSourceLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SetTextColor(FSourceLabel, QColor(0xc8, 0xc8, 0xc8));
  FSourceLabel->hide();

  FLabel = new QLabel(this);
  FLabel->setObjectName(QStringLiteral("lblTranslation"));
  FLabel->setWordWrap(true);
  FLabel->setTextFormat(Qt::PlainText); // a translation is shown as it came, never as markup
  // The label takes whatever room is left. Place sizes the bar to the wrapped text instead of
  // letting the label ask for a size.
  FLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  FLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SetTextColor(FLabel, QColor(0xf4, 0xf4, 0xf4));

  FStatusLabel = new QLabel(this);
  FStatusLabel->setObjectName(QStringLiteral("lblStatus"));
  QFont tiny = FStatusLabel->font();
  tiny.setPointSize(8);
  FStatusLabel->setFont(tiny);
  FStatusLabel->setTextFormat(Qt::PlainText);
  FStatusLabel->setWordWrap(true);
  // The fixed width lets TextWidth subtract StatusWidth without asking the layout.
  FStatusLabel->setFixedWidth(StatusWidth);
  FStatusLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
  FStatusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SetTextColor(FStatusLabel, QColor(0xb8, 0xb8, 0xb8));
  // Presses on the labels reach the bar (a label takes none), hovering too for the edge cursors.
  for (QLabel* l : {FHistoryLabel, FSourceLabel, FLabel, FStatusLabel}) l->setMouseTracking(true);

  FButton = new QPushButton(this);
  FButton->setObjectName(QStringLiteral("btnControlAudio"));
  FButton->setFixedWidth(ButtonWidth);
  FButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  FButton->setIconSize(QSize(48, 48));
  FButton->setToolTip(QStringLiteral("Start or stop listening (right-click for the menu)"));

  FMenu = new QMenu(this);
  FMenu->addAction(QStringLiteral("Start"), [this] { DoControlStart(); });
  FMenu->addAction(QStringLiteral("Stop"), [this] { DoControlStop(); });
  FMenu->addSeparator();
  FMenu->addAction(QStringLiteral("Configuration"), [this] { DoControlConfiguration(); });
  FShowBarAction = FMenu->addAction(QStringLiteral("Show Bar"));
  FShowBarAction->setCheckable(true);
  FShowBarAction->setChecked(true);
  // Unchecking the item hides the bar through OnControlHide. Checking it needs no action, since
  // the bar is already shown.
  connect(FShowBarAction, &QAction::triggered, this, [this](bool checked) {
    if (!checked) {
      FShowBarAction->setChecked(true); // the bar shows again with the item checked
      if (OnControlHide) OnControlHide();
    }
  });
  FMenu->addSeparator();
  FMenu->addAction(QStringLiteral("Exit"), [this] { DoControlExit(); });
  FButton->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FButton, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { FMenu->popup(FButton->mapToGlobal(at)); });
  // The click only reports: which action it takes depends on FListening, which changes only
  // through SetListening.
  connect(FButton, &QPushButton::clicked, this, [this] {
    if (FListening) DoControlStop();
    else DoControlStart();
  });

  auto* text = new QVBoxLayout;
  text->setContentsMargins(0, 0, 0, 0);
  text->setSpacing(0);
  text->addWidget(FHistoryLabel);
  text->addWidget(FSourceLabel);
  text->addWidget(FLabel, 1);
  auto* layout = new QHBoxLayout(this);
  // The side margins are EdgeGrip wide, so the left and right strips where EdgesAt finds a resize
  // edge hold no child widget.
  layout->setContentsMargins(EdgeGrip, 0, EdgeGrip, 0);
  layout->setSpacing(LayoutSpacing);
  layout->addLayout(text, 1);
  layout->addWidget(FStatusLabel);
  layout->addWidget(FButton);
  // The timer turns to the next page of a long caption once the current page has had its reading
  // time.
  FPageTimer = new QTimer(this);
  FPageTimer->setSingleShot(true);
  connect(FPageTimer, &QTimer::timeout, this, [this] { NextPage(); });
  ApplyFonts();
  SetImageIndex(0);
}

// This is the default resting place: the full desktop width from x 0, at the bottom of the work
// area. With a work area from 0 to 1040 and aHeight 60, the top is at 980.
QRect TklvTranslatorControls::Placement(const QRect& workArea, const QRect& desktop, int aHeight) {
  return QRect(0, workArea.y() + workArea.height() - aHeight, desktop.width(), aHeight);
}

// The rest rectangle is grown to aHeight, limited to the work area's height and the desktop's
// width. For rest (100, 900, 800×60), aHeight 150 and work area (0, 0, 1920×1040), the centre 930
// is below 520, so the bar grows upwards. Its top is 900+60-150 = 810, which lies inside 0..890,
// and its left stays at 100 within 0..1120.
QRect TklvTranslatorControls::Grown(const QRect& rest, int aHeight, const QRect& workArea, const QRect& desktop) {
  const int h = std::min(aHeight, workArea.height());
  const int w = std::min(rest.width(), std::max(desktop.width(), MinWidth));
  // Resting in the upper half of the screen, it grows downwards; else upwards.
  const bool down = rest.center().y() < workArea.center().y();
  QRect r(rest.x(), down ? rest.y() : rest.y() + rest.height() - h, w, h);
  // The inner max keeps the range valid when the bar is wider than the desktop, pinning it to the
  // desktop's left edge.
  r.moveLeft(std::clamp(r.left(), desktop.left(), std::max(desktop.left(), desktop.left() + desktop.width() - w)));
  r.moveTop(std::clamp(r.top(), workArea.top(), workArea.top() + workArea.height() - h));
  return r;
}

// The screen under the rest's centre is used, else the primary screen. With no screen at all, a
// band 8192 pixels tall around the rest is used, so clamping in Grown hardly limits the bar.
QRect TklvTranslatorControls::WorkArea(const QRect& rest) const {
  QScreen* screen = QGuiApplication::screenAt(rest.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(rest.x(), rest.y() - 4096, rest.width(), 8192);
}

void TklvTranslatorControls::ApplyFonts() {
  QFont big = FLabel->font();
  big.setPointSize(FFontSize);
  FLabel->setFont(big);
  // The source and the earlier translations in smaller type that follows the translation's.
  QFont small = FSourceLabel->font();
  // The smaller type is three fifths of the translation's size, never under 8 points: 20 points
  // gives 12, and 10 gives 6, which is raised to 8.
  small.setPointSize(std::max(8, FFontSize * 3 / 5));
  FSourceLabel->setFont(small);
  // The fixed height matches SourceLineHeight, so ContentHeight and Reach can add that same amount
  // for the source line.
  FSourceLabel->setFixedHeight(SourceLineHeight());
  FHistoryLabel->setFont(small);
}

int TklvTranslatorControls::SourceLineHeight() const {
  return QFontMetrics(FSourceLabel->font()).lineSpacing() + TextPadding;
}

// The size is kept within 8..72 points. Place runs again because a new size wraps the text
// differently.
void TklvTranslatorControls::SetFontSize(int points) {
  FFontSize = std::clamp(points, 8, 72);
  ApplyFonts();
  Place();
}

void TklvTranslatorControls::SetMaxLines(int lines) {
  FMaxLines = std::clamp(lines, 1, 10);
  Place();
}

void TklvTranslatorControls::SetHistoryLines(int lines) {
  FHistoryLines = std::clamp(lines, 0, 5);
  Place();
}

// The translation wraps at the bar's width less the margins, the status label, the button and the
// two gaps. It is at least 1, so the layout never gets a zero or negative width.
int TklvTranslatorControls::TextWidth() const {
  const QMargins m = layout()->contentsMargins();
  return std::max(1, width() - m.left() - m.right() - StatusWidth - ButtonWidth - 2 * LayoutSpacing);
}

// The page count is a ceiling division: 7 lines with FMaxLines 3 give 3 pages, and any count up to
// 3 gives 1 page.
int TklvTranslatorControls::Pages() const {
  const auto lines = static_cast<int>(LineStarts(FTranslation, FLabel->font(), TextWidth()).size());
  return std::max(1, (lines + FMaxLines - 1) / FMaxLines);
}

// Each page stays 60 ms per character, within 2 to 10 seconds: 10 characters stay 2 s, 50 stay 3 s
// and 300 stay 10 s.
int TklvTranslatorControls::PageMilliseconds(int characters) { return std::clamp(characters * 60, 2000, 10000); }

void TklvTranslatorControls::ShowText() {
  const auto starts = LineStarts(FTranslation, FLabel->font(), TextWidth());
  const int lines = static_cast<int>(starts.size());
  const int pages = std::max(1, (lines + FMaxLines - 1) / FMaxLines);
  // Clamping keeps the page valid when the text got shorter or the bar got wider, so fewer pages
  // remain.
  FPage = std::clamp(FPage, 0, pages - 1);
  if (pages == 1) {
    FLabel->setText(FTranslation);
    FLabel->setToolTip(QString());
    FPageTimer->stop();
    return;
  }
  // A page of lines; the next shows once this one has been read, also while the text grows.
  const int first = FPage * FMaxLines, last = std::min(first + FMaxLines, lines);
  const qsizetype from = starts[static_cast<size_t>(first)];
  const qsizetype to = last < lines ? starts[static_cast<size_t>(last)] : FTranslation.size();
  FLabel->setText(FTranslation.mid(from, to - from).trimmed());
  FLabel->setToolTip(FTranslation);
  // A running timer is not restarted, so a growing caption does not keep putting off the turn. The
  // last page starts no timer.
  if (FPage + 1 < pages && !FPageTimer->isActive()) FPageTimer->start(PageMilliseconds(static_cast<int>(to - from)));
}

void TklvTranslatorControls::NextPage() {
  FPageTimer->stop();
  // The count is taken again because the text or the width may have changed while the timer ran.
  if (FPage + 1 >= Pages()) return;
  ++FPage;
  Place();
}

// The last FHistoryLines entries are shown, oldest on top, each flattened to one line and cut with
// an ellipsis at TextWidth. The label is exactly that many lines tall and is hidden when there are
// none, including when FHistoryLines is 0.
void TklvTranslatorControls::ShowHistory() {
  const qsizetype n = std::min<qsizetype>(FHistory.size(), FHistoryLines);
  const QFontMetrics fm(FHistoryLabel->font());
  QStringList lines;
  for (qsizetype i = FHistory.size() - n; i < FHistory.size(); ++i) {
    QString line = FHistory[i];
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    lines << fm.elidedText(line, Qt::ElideRight, TextWidth());
  }
  FHistoryLabel->setText(lines.join(QLatin1Char('\n')));
  FHistoryLabel->setFixedHeight(static_cast<int>(n) * fm.lineSpacing());
  FHistoryLabel->setVisible(n > 0);
}

int TklvTranslatorControls::ContentHeight() const {
  const QFontMetrics fm(FLabel->font());
  // An empty label still reserves one line. The height of 1<<20 only lets the wrapped text be
  // measured without a limit.
  int text = FLabel->text().isEmpty()
                 ? fm.lineSpacing()
                 : fm.boundingRect(QRect(0, 0, TextWidth(), 1 << 20), Qt::TextWordWrap, FLabel->text()).height();
  // While pages are turned the bar keeps the height of a whole page.
  if (FPageTimer->isActive() || FPage > 0) text = std::max(text, LinesHeight(FMaxLines));
  int h = std::max(BarHeight, std::max(text, fm.lineSpacing()) + 2 * TextPadding);
  if (FShowSource) h += SourceLineHeight();
  // isVisibleTo asks whether the label would show if the bar were shown, so the height also comes
  // out right while the bar itself is hidden.
  if (FHistoryLabel->isVisibleTo(this)) h += FHistoryLabel->height();
  // The bar only grows from its rest height; it never shrinks below it.
  return std::max(h, Rest().height());
}

// This is the height of Lines rows of one character each in the translation's font, so a whole
// page can be measured without a text.
int TklvTranslatorControls::LinesHeight(int lines) const {
  QStringList page;
  for (int i = 0; i < lines; ++i) page << QStringLiteral("X");
  return QFontMetrics(FLabel->font())
      .boundingRect(QRect(0, 0, TextWidth(), 1 << 20), Qt::TextWordWrap, page.join(QLatin1Char('\n')))
      .height();
}

// This is the largest rectangle the bar can take: a full page of FMaxLines lines, the source line
// and every history line, grown from the rest the same way Place grows it.
QRect TklvTranslatorControls::Reach() const {
  int h = std::max(BarHeight, LinesHeight(FMaxLines) + 2 * TextPadding);
  if (FShowSource) h += SourceLineHeight();
  h += FHistoryLines * QFontMetrics(FHistoryLabel->font()).lineSpacing();
  const QRect rest = Rest();
  QScreen* primary = QGuiApplication::primaryScreen();
  return Grown(rest, std::max(h, rest.height()), WorkArea(rest), primary ? primary->availableVirtualGeometry() : rest);
}

// Once placed, FRest is used. Otherwise the default bottom placement on the primary screen is used
// while the bar is visible, else its current position at BarHeight.
QRect TklvTranslatorControls::Rest() const {
  if (Placed()) return FRest;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen && isVisible()) return Placement(screen->availableGeometry(), screen->virtualGeometry(), BarHeight);
  return QRect(x(), y(), width(), BarHeight);
}

void TklvTranslatorControls::SetRestGeometry(const QRect& value) {
  QRect r = value;
  bool onScreen = false;
  for (QScreen* s : QGuiApplication::screens()) onScreen = onScreen || s->geometry().intersects(r);
  // A rectangle that is empty or touches no screen leaves FRest empty. Any other is grown to at
  // least MinWidth by BarHeight.
  if (r.isEmpty() || !onScreen) r = QRect();
  else r.setSize(r.size().expandedTo(QSize(MinWidth, BarHeight)));
  FRest = r;
  Place();
}

void TklvTranslatorControls::Place() {
  const QRect rest = Rest();
  // FPlacing tells resizeEvent that these resizes are Place's own, so it does not wrap the text a
  // second time.
  FPlacing = true;
  QScreen* primary = QGuiApplication::primaryScreen();
  const QRect desktop = primary ? primary->availableVirtualGeometry() : rest;
  // The width first: the text wraps at it, and the height follows the wrapped text.
  if (isVisible() || Placed()) resize(Grown(rest, rest.height(), WorkArea(rest), desktop).width(), height());
  ShowText();
  ShowHistory();
  const int h = ContentHeight();
  // A bar that is neither visible nor placed only gets its height, and its position is left as it
  // is.
  if (isVisible() || Placed()) setGeometry(Grown(rest, h, WorkArea(rest), desktop));
  else resize(width(), h);
  FPlacing = false;
}

void TklvTranslatorControls::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Place();
}

void TklvTranslatorControls::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A width set from outside (the window manager) wraps the text anew.
  if (!FPlacing && !FDragging) {
    // During a drag or during Place this is skipped, because Place wraps the text and sets the
    // height itself. Here only the text is re-wrapped; the height is left as it is.
    FPlacing = true;
    ShowText();
    ShowHistory();
    FPlacing = false;
  }
}

void TklvTranslatorControls::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Source mode writes the translucent colour as it is instead of blending it over what was
  // painted before, so the alpha is exactly BackgroundAlpha.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(rect(), QColor(0x10, 0x10, 0x10, BackgroundAlpha));
}

// Bit 1 is the left strip, 2 the right strip and 4 the top strip, each EdgeGrip wide; there is no
// bottom edge. A point in the top-left corner gives 5.
int TklvTranslatorControls::EdgesAt(const QPoint& pos) const {
  int edges = 0;
  if (pos.x() < EdgeGrip) edges |= 1;
  if (pos.x() >= width() - EdgeGrip) edges |= 2;
  if (pos.y() < EdgeGrip) edges |= 4;
  return edges;
}

void TklvTranslatorControls::mousePressEvent(QMouseEvent* event) {
  // Only the left button drags. The edges under the press decide whether the drag moves the bar or
  // resizes it, and the rest at that moment is the base for every move.
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  FDragging = true;
  FDragEdges = EdgesAt(mapFromGlobal(event->globalPosition().toPoint()));
  FDragStart = event->globalPosition().toPoint();
  FDragRest = Rest();
  event->accept();
}

void TklvTranslatorControls::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->globalPosition().toPoint();
  if (!FDragging) {
    const int edges = EdgesAt(mapFromGlobal(at));
    setCursor((edges & 4) ? Qt::SizeVerCursor : edges ? Qt::SizeHorCursor : Qt::OpenHandCursor);
    return;
  }
  const QPoint d = at - FDragStart;
  QRect r = FDragRest;
  // With no edge grabbed the whole rest moves by the mouse's offset. Otherwise only the grabbed
  // edges move, and each stops where the width would fall below MinWidth or the height below
  // BarHeight.
  if (FDragEdges == 0) {
    r.translate(d);
  } else {
    if (FDragEdges & 1) r.setLeft(std::min(r.left() + d.x(), r.right() + 1 - MinWidth));
    if (FDragEdges & 2) r.setRight(std::max(r.right() + d.x(), r.left() - 1 + MinWidth));
    if (FDragEdges & 4) r.setTop(std::min(r.top() + d.y(), r.bottom() + 1 - BarHeight));
  }
  // FRest changes at every move so the bar follows the mouse, but it is reported only on release.
  FRest = r;
  Place();
  event->accept();
}

void TklvTranslatorControls::mouseReleaseEvent(QMouseEvent* event) {
  if (!FDragging || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  FDragging = false;
  // OnGeometryChanged is called only when the drag changed the rest and the bar is placed.
  if (FRest != FDragRest && Placed() && OnGeometryChanged) OnGeometryChanged(FRest);
  event->accept();
}

// index must be 0 or 1, the two pictures loaded in the constructor.
void TklvTranslatorControls::SetImageIndex(int index) {
  FImageIndex = index;
  FButton->setIcon(QIcon(FImages[index]));
}

void TklvTranslatorControls::SetListening(bool value) {
  // Listening starts or stops: a message of before has had its time.
  if (value != FListening && FMessage) {
    FMessage = false;
    FTranslation.clear();
    Place();
  }
  FListening = value;
  SetImageIndex(value ? 1 : 0);
  // Events are processed here so the new button picture shows before the caller goes on with its
  // work.
  QCoreApplication::processEvents();
}

// Only a final translation that is not a message goes into the history, which keeps the 5 latest,
// the most SetHistoryLines can show.
void TklvTranslatorControls::NextCaption() {
  if (FFinal && !FMessage && !FTranslation.isEmpty()) {
    FHistory << FTranslation;
    while (FHistory.size() > 5) FHistory.removeFirst();
  }
  FFinal = false;
  FMessage = false;
  FTranslation.clear();
  FPage = 0;
  FPageTimer->stop();
  FSourceLabel->clear();
}

void TklvTranslatorControls::SetTranslation(const QString& value, bool aFinal) {
  // A new text after a final translation (or a message) begins the next caption.
  if ((FFinal && value != FTranslation) || FMessage) NextCaption();
  // A caption that begins anew (not one that grows) is shown from its first page.
  if (!value.startsWith(FTranslation)) FPage = 0;
  // After a final "Hello." arrives, a new "Hi" moves "Hello." into the history first. The same
  // "Hello." arriving again only updates the caption in place.
  FFinal = aFinal;
  FTranslation = value;
  Place();
  QCoreApplication::processEvents();
}

// A message replaces the caption. Being marked, it never enters the history, and the next
// translation, source text or change of listening state clears it.
void TklvTranslatorControls::SetMessage(const QString& value) {
  NextCaption();
  FMessage = true;
  FTranslation = value;
  Place();
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetShowSource(bool value) {
  if (value == FShowSource) return;
  FShowSource = value;
  // The text is cleared on hiding, so an old transcript does not reappear when the line is shown
  // again.
  if (!value) FSourceLabel->clear();
  FSourceLabel->setVisible(value);
  Place();
}

void TklvTranslatorControls::SetSourceText(const QString& value) {
  // A source text after a finished caption or a message starts the next caption, so the source
  // line and the translation belong to the same caption.
  if (FFinal || FMessage) {
    NextCaption();
    Place();
  }
  FSourceLabel->setText(value);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetStatus(const QString& value) {
  FStatusLabel->setText(value);
  // The tooltip repeats the text because the narrow, fixed-width label may not show all of it.
  FStatusLabel->setToolTip(value);
}

// The Do methods only call their callback when one is set; the bar keeps no listening or exit
// state of its own.
void TklvTranslatorControls::DoControlStart() {
  if (OnControlStart) OnControlStart();
}
void TklvTranslatorControls::DoControlStop() {
  if (OnControlStop) OnControlStop();
}
void TklvTranslatorControls::DoControlConfiguration() {
  if (OnControlConfiguration) OnControlConfiguration();
}
void TklvTranslatorControls::DoControlExit() {
  if (OnControlExit) OnControlExit();
}

} // namespace klv
