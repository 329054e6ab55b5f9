#include "app/klvTranslatorControls.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QScreen>

#include "app/klvSvgPicture.h"

namespace klv {

TklvTranslatorControls::TklvTranslatorControls(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Translator - Controls"));
  setObjectName(QStringLiteral("FRMOpenAITranslator_Controls"));
  setWindowOpacity(Opacity / 255.0);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
  resize(296, BarHeight);

  FImages[0] = LoadSvgPicture(QStringLiteral(":/icons/button-start.svg"), 48, 48);
  FImages[1] = LoadSvgPicture(QStringLiteral(":/icons/button-stop.svg"), 48, 48);

  FLabel = new QLabel(this);
  FLabel->setObjectName(QStringLiteral("lblTranslation"));
  QFont font = FLabel->font();
  font.setPointSize(20);
  FLabel->setFont(font);
  FLabel->setWordWrap(true);
  FLabel->setTextFormat(Qt::PlainText);  // a translation is shown as it came, never as markup
  FLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  FLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  // The source transcript: a smaller line above the translation, hidden unless asked for.
  FSourceLabel = new QLabel(this);
  FSourceLabel->setObjectName(QStringLiteral("lblSource"));
  QFont small = FSourceLabel->font();
  small.setPointSize(SourcePointSize);
  FSourceLabel->setFont(small);
  FSourceLabel->setTextFormat(Qt::PlainText);
  FSourceLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  FSourceLabel->setFixedHeight(SourceLineHeight);
  FSourceLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  FSourceLabel->setForegroundRole(QPalette::PlaceholderText);
  FSourceLabel->hide();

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
  FStatusLabel->setForegroundRole(QPalette::PlaceholderText);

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
  FMenu->addSeparator();
  FMenu->addAction(QStringLiteral("Exit"), [this] { DoControlExit(); });
  FButton->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FButton, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { FMenu->popup(FButton->mapToGlobal(At)); });
  connect(FButton, &QPushButton::clicked, this, [this] {
    if (FListening) DoControlStop();
    else DoControlStart();
  });

  auto* text = new QVBoxLayout;
  text->setContentsMargins(0, 0, 0, 0);
  text->setSpacing(0);
  text->addWidget(FSourceLabel);
  text->addWidget(FLabel, 1);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 0, 0);
  layout->setSpacing(4);
  layout->addLayout(text, 1);
  layout->addWidget(FStatusLabel);
  layout->addWidget(FButton);
  SetImageIndex(0);
}

QRect TklvTranslatorControls::Placement(const QRect& WorkArea, const QRect& Desktop, int Height) {
  return QRect(0, WorkArea.y() + WorkArea.height() - Height, Desktop.width(), Height);
}

void TklvTranslatorControls::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  Place();
}

void TklvTranslatorControls::Place() {
  const int h = BarHeight + (FShowSource ? SourceLineHeight : 0);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen && isVisible()) setGeometry(Placement(screen->availableGeometry(), screen->virtualGeometry(), h));
  else resize(width(), h);
}

void TklvTranslatorControls::SetImageIndex(int Index) {
  FImageIndex = Index;
  FButton->setIcon(QIcon(FImages[Index]));
}

void TklvTranslatorControls::SetListening(bool Value) {
  FListening = Value;
  SetImageIndex(Value ? 1 : 0);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetTranslation(const QString& Value) {
  FLabel->setText(Value);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetShowSource(bool Value) {
  if (Value == FShowSource) return;
  FShowSource = Value;
  if (!Value) FSourceLabel->clear();
  FSourceLabel->setVisible(Value);
  Place();
}

void TklvTranslatorControls::SetSourceText(const QString& Value) {
  FSourceLabel->setText(Value);
  QCoreApplication::processEvents();
}

void TklvTranslatorControls::SetStatus(const QString& Value) {
  FStatusLabel->setText(Value);
  FStatusLabel->setToolTip(Value);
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
