// The floating controls bar: a borderless window with a dark translucent background that stays
// above the others, by default along the bottom of the screen. It shows the latest translation in
// large light type, wrapped and growing away from the screen edge it rests nearer to (resting in
// the lower half, its bottom edge stays put; in the upper half, its top), never beyond the screen's
// work area, until the whole text shows or a number of lines is reached; a longer text is shown a
// page of lines at a time, from its beginning, each page for as long as it takes to read. Above
// it, in dimmer type, the previous translations, one line each, and optionally the source
// transcript of the translation shown. It carries one
// button that starts or stops listening; a popup menu on the button repeats the tray menu. It is
// moved by dragging and resized by its left, right and top edges. It knows nothing of the
// translator: it raises events and is fed the listening state and the text.
#pragma once

#include <functional>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace klv {

class TklvTranslatorControls : public QWidget {
public:
  // Height of the bar at rest (one line of the default type) and width of its button, in pixels.
  static constexpr int BarHeight = 57;
  static constexpr int ButtonWidth = 55;
  static constexpr int BackgroundAlpha = 200; // of 255: the background only, the text is opaque
  static constexpr int DefaultFontSize = 20;
  static constexpr int DefaultMaxLines = 3;
  static constexpr int DefaultHistoryLines = 2;
  static constexpr int MinWidth = 320;
  static constexpr int EdgeGrip = 6; // pixels along the left, right and top edges that resize

  explicit TklvTranslatorControls(QWidget* parent = nullptr);

  // Stores the state, shows the button's picture for it (1 listening, 0 not) and lets pending
  // window events run, so the change shows while the main thread is busy.
  void SetListening(bool value);
  bool Listening() const { return FListening; }
  // Shows a text as the latest translation and lets pending window events run. A translation
  // that grows comes here at every step, Final false, its final text last with Final true. The
  // next text after a final translation begins the next caption: that translation moves into the
  // history above (an empty one is not kept) and its source line is cleared.
  void SetTranslation(const QString& value, bool final = false);
  // Shows a message for the user in the translation's place until the next caption, or until
  // listening starts or stops; it is never kept in the history.
  void SetMessage(const QString& value);
  bool ShowingMessage() const { return FMessage; }
  // The latest text whole (the label shows a page of it when it has more than MaxLines lines).
  QString Translation() const { return FTranslation; }
  // The page of the latest text shown (0 the first), and how many pages it has.
  int Page() const { return FPage; }
  int Pages() const;
  // Shows the next page (the page timer does so once a page has been shown long enough).
  void NextPage();
  // How long a page of Characters characters is shown before the next: about the time it takes
  // to read it, from two to ten seconds.
  static int PageMilliseconds(int characters);
  QTimer* PageTimer() const { return FPageTimer; }
  // The earlier translations shown above the latest, oldest first.
  QStringList History() const { return FHistory; }
  // Shows or hides the source line (the bar grows by SourceLineHeight while it shows); hiding it
  // clears it.
  void SetShowSource(bool value);
  bool ShowSource() const { return FShowSource; }
  // Replaces the source line's text (seen only while the line shows). A source after a final
  // translation begins the next caption (as SetTranslation does).
  void SetSourceText(const QString& value);
  // The source line's height: its type follows the translation's size.
  int SourceLineHeight() const;
  // The translator's state in a few words (listening, translating, paused and why), in small
  // type beside the button.
  void SetStatus(const QString& value);
  static constexpr int StatusWidth = 180;

  // The translation's type size in points (8 to 72); the history and source lines follow it.
  void SetFontSize(int points);
  int FontSize() const { return FFontSize; }
  // How many lines of the latest translation show at most (1 to 10).
  void SetMaxLines(int lines);
  int MaxLines() const { return FMaxLines; }
  // How many earlier translations show above it (0 to 5).
  void SetHistoryLines(int lines);
  int HistoryLines() const { return FHistoryLines; }

  // Where the bar rests when it shows one line: an empty rectangle (never moved) follows
  // Placement on the primary screen; a rectangle off every screen is taken as empty. The bar
  // grows from it (Grown) while a longer translation shows.
  void SetRestGeometry(const QRect& value);
  QRect RestGeometry() const { return FRest; }
  // Whether the user moved or resized the bar (RestGeometry is then not empty).
  bool Placed() const { return !FRest.isEmpty(); }
  // The height the content needs at the current width (at least the rest height).
  int ContentHeight() const;
  // Where the bar can reach at most with its look (a whole page, the source line, the history):
  // other windows stay out of it.
  QRect Reach() const;

  // Where the bar goes while never moved: left edge 0, its bottom on the bottom of the work
  // area, as wide as the whole desktop.
  static QRect Placement(const QRect& workArea, const QRect& desktop, int height);
  // The bar's geometry for a content of Height: grown from Rest away from the edge of WorkArea it
  // is nearer to, and moved into the work area (WorkArea for the height, Desktop, the work area
  // of every screen together, for the width) where it would leave it.
  static QRect Grown(const QRect& rest, int height, const QRect& workArea, const QRect& desktop);

  std::function<void()> OnControlStart;
  std::function<void()> OnControlStop;
  std::function<void()> OnControlConfiguration;
  std::function<void()> OnControlExit;
  // The "Show Bar" item of the bar's menu was unchecked.
  std::function<void()> OnControlHide;
  // A drag or an edge resize ended: the new rest geometry.
  std::function<void(const QRect&)> OnGeometryChanged;

  QLabel* TranslationLabel() const { return FLabel; }
  QLabel* SourceLabel() const { return FSourceLabel; }
  QLabel* HistoryLabel() const { return FHistoryLabel; }
  QLabel* StatusLabel() const { return FStatusLabel; }
  QPushButton* ControlButton() const { return FButton; }
  QMenu* PopupMenu() const { return FMenu; }
  QAction* ShowBarAction() const { return FShowBarAction; }
  int ButtonImageIndex() const { return FImageIndex; }

protected:
  virtual void DoControlStart();
  virtual void DoControlStop();
  virtual void DoControlConfiguration();
  virtual void DoControlExit();
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  // Which edges a press at Pos (in the bar) grabs: bits 1 left, 2 right, 4 top; 0 moves.
  int EdgesAt(const QPoint& pos) const;
  void SetImageIndex(int index);
  void ApplyFonts();
  void ShowText();
  void ShowHistory();
  // The width the texts get at the bar's current width.
  int TextWidth() const;
  // The height of Lines lines of the translation's type at the text's width.
  int LinesHeight(int lines) const;
  // Moves the caption shown into the history and clears it and its source line.
  void NextCaption();
  // The work area of the screen the rest rectangle is on.
  QRect WorkArea(const QRect& rest) const;
  // The rest rectangle in use: the placed one, else Placement on the primary screen.
  QRect Rest() const;
  // Sets the geometry: the rest rectangle grown upwards to the content's height.
  void Place();

  QLabel* FLabel;
  QLabel* FSourceLabel;
  QLabel* FHistoryLabel;
  QLabel* FStatusLabel;
  QPushButton* FButton;
  QMenu* FMenu;
  QAction* FShowBarAction;
  QPixmap FImages[2];
  int FImageIndex = 0;
  bool FListening = false;
  bool FShowSource = false;
  QString FTranslation;
  bool FFinal = false;   // the text shown is a final translation
  bool FMessage = false; // the text shown is a message
  int FPage = 0;
  QTimer* FPageTimer;
  QStringList FHistory;
  int FFontSize = DefaultFontSize;
  int FMaxLines = DefaultMaxLines;
  int FHistoryLines = DefaultHistoryLines;
  QRect FRest;
  bool FPlacing = false; // Place is setting the geometry (its resize is no text change)
  // A drag or resize in progress: the edges grabbed (0 moves), where it began, the rest then.
  bool FDragging = false;
  int FDragEdges = 0;
  QPoint FDragStart;
  QRect FDragRest;
};

} // namespace klv
