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
constexpr int LayoutSpacing = 4;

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

TklvTranslatorControls::TklvTranslatorControls(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Translator - Controls"));
  setObjectName(QStringLiteral("FRMOpenAITranslator_Controls"));
  // The background is painted translucent; the text stays opaque, so it stands out from what is
  // behind the bar.
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  resize(296, BarHeight);

  FImages[0] = LoadSvgPicture(QStringLiteral(":/icons/button-start.svg"), 48, 48);
  FImages[1] = LoadSvgPicture(QStringLiteral(":/icons/button-stop.svg"), 48, 48);

  // Earlier translations: dimmer lines above the latest, hidden while there are none.
  FHistoryLabel = new QLabel(this);
  FHistoryLabel->setObjectName(QStringLiteral("lblHistory"));
  FHistoryLabel->setTextFormat(Qt::PlainText);
  FHistoryLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FHistoryLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  SetTextColor(FHistoryLabel, QColor(0xa8, 0xa8, 0xa8));
  FHistoryLabel->hide();

  // The source transcript: a smaller line above the translation, hidden unless asked for.
  FSourceLabel = new QLabel(this);
  FSourceLabel->setObjectName(QStringLiteral("lblSource"));
  FSourceLabel->setTextFormat(Qt::PlainText);
  FSourceLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FSourceLabel->setFixedHeight(SourceLineHeight);
  FSourceLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SetTextColor(FSourceLabel, QColor(0xc8, 0xc8, 0xc8));
  FSourceLabel->hide();

  FLabel = new QLabel(this);
  FLabel->setObjectName(QStringLiteral("lblTranslation"));
  FLabel->setWordWrap(true);
  FLabel->setTextFormat(Qt::PlainText); // a translation is shown as it came, never as markup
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
  layout->setContentsMargins(EdgeGrip, 0, EdgeGrip, 0);
  layout->setSpacing(LayoutSpacing);
  layout->addLayout(text, 1);
  layout->addWidget(FStatusLabel);
  layout->addWidget(FButton);
  ApplyFonts();
  SetImageIndex(0);
}

QRect TklvTranslatorControls::Placement(const QRect& workArea, const QRect& desktop, int aHeight) {
  return QRect(0, workArea.y() + workArea.height() - aHeight, desktop.width(), aHeight);
}

void TklvTranslatorControls::ApplyFonts() {
  QFont big = FLabel->font();
  big.setPointSize(FFontSize);
  FLabel->setFont(big);
  QFont small = FSourceLabel->font();
  small.setPointSize(SourcePointSize);
  FSourceLabel->setFont(small);
  QFont history = FHistoryLabel->font();
  history.setPointSize(std::max(8, FFontSize * 3 / 5));
  FHistoryLabel->setFont(history);
}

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

int TklvTranslatorControls::TextWidth() const {
  const QMargins m = layout()->contentsMargins();
  return std::max(1, width() - m.left() - m.right() - StatusWidth - ButtonWidth - 2 * LayoutSpacing);
}

void TklvTranslatorControls::ShowText() {
  const auto starts = LineStarts(FTranslation, FLabel->font(), TextWidth());
  const size_t max = static_cast<size_t>(FMaxLines);
  FLabel->setText(starts.size() > max ? FTranslation.mid(starts[starts.size() - max]) : FTranslation);
  FLabel->setToolTip(starts.size() > max ? FTranslation : QString());
}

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
  const int text = FLabel->text().isEmpty()
                       ? fm.lineSpacing()
                       : fm.boundingRect(QRect(0, 0, TextWidth(), 1 << 20), Qt::TextWordWrap, FLabel->text()).height();
  int h = std::max(BarHeight, std::max(text, fm.lineSpacing()) + 2 * TextPadding);
  if (FShowSource) h += SourceLineHeight;
  if (FHistoryLabel->isVisibleTo(this)) h += FHistoryLabel->height();
  return std::max(h, Rest().height());
}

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
  if (r.isEmpty() || !onScreen) r = QRect();
  else r.setSize(r.size().expandedTo(QSize(MinWidth, BarHeight)));
  FRest = r;
  Place();
}

void TklvTranslatorControls::Place() {
  const QRect rest = Rest();
  FPlacing = true;
  // The width first: the text wraps at it, and the height follows the wrapped text.
  if (isVisible() || Placed()) resize(rest.width(), height());
  ShowText();
  ShowHistory();
  const int h = ContentHeight();
  if (isVisible() || Placed()) setGeometry(rest.x(), rest.y() + rest.height() - h, rest.width(), h);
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
    FPlacing = true;
    ShowText();
    ShowHistory();
    FPlacing = false;
  }
}

void TklvTranslatorControls::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(rect(), QColor(0x10, 0x10, 0x10, BackgroundAlpha));
}

int TklvTranslatorControls::EdgesAt(const QPoint& pos) const {
  int edges = 0;
  if (pos.x() < EdgeGrip) edges |= 1;
  if (pos.x() >= width() - EdgeGrip) edges |= 2;
  if (pos.y() < EdgeGrip) edges |= 4;
  return edges;
}

void TklvTranslatorControls::mousePressEvent(QMouseEvent* event) {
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
  if (FDragEdges == 0) {
    r.translate(d);
  } else {
    if (FDragEdges & 1) r.setLeft(std::min(r.left() + d.x(), r.right() + 1 - MinWidth));
    if (FDragEdges & 2) r.setRight(std::max(r.right() + d.x(), r.left() - 1 + MinWidth));
    if (FDragEdges & 4) r.setTop(std::min(r.top() + d.y(), r.bottom() + 1 - BarHeight));
  }
  FRest = r;
  Place();
  event->accept();
}

void TklvTranslatorControls::mouseReleaseEvent(QMouseEvent* event) {
  if (!FDragging || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  FDragging = false;
  if (FRest != FDragRest && Placed() && OnGeometryChanged) OnGeometryChanged(FRest);
  event->accept();
}

void TklvTranslatorControls::SetImageIndex(int index) {
  FImageIndex = index;
  FButton->setIcon(QIcon(FImages[index]));
}

void TklvTranslatorControls::SetListening(bool value) {
  FListening = value;
  SetImageIndex(value ? 1 : 0);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetTranslation(const QString& value, bool aFinal) {
  // A new text after a final translation: that translation moves up into the history.
  if (FFinal && !FTranslation.isEmpty() && value != FTranslation) {
    FHistory << FTranslation;
    while (FHistory.size() > 5) FHistory.removeFirst();
  }
  FFinal = aFinal;
  FTranslation = value;
  Place();
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetShowSource(bool value) {
  if (value == FShowSource) return;
  FShowSource = value;
  if (!value) FSourceLabel->clear();
  FSourceLabel->setVisible(value);
  Place();
}

void TklvTranslatorControls::SetSourceText(const QString& value) {
  FSourceLabel->setText(value);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetStatus(const QString& value) {
  FStatusLabel->setText(value);
  FStatusLabel->setToolTip(value);
}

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
