// The floating controls bar: a borderless, semi-transparent window that stays above the others
// along the bottom of the screen, shows the latest translation in large type (growing while it
// streams in), optionally the source transcript in a smaller line above it, and carries one
// button that starts or stops listening; a popup menu on the button repeats the tray menu. It
// knows nothing of the translator: it raises four events and is fed the listening state and the
// text.
#pragma once

#include <functional>

#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QWidget>

namespace klv {

class TklvTranslatorControls : public QWidget {
public:
  // Height of the bar and width of its button, in pixels.
  static constexpr int BarHeight = 57;
  static constexpr int SourceLineHeight = 24;  // added to the bar while the source line shows
  static constexpr int SourcePointSize = 12;
  static constexpr int ButtonWidth = 55;
  static constexpr int Opacity = 200;  // of 255

  explicit TklvTranslatorControls(QWidget* Parent = nullptr);

  // Stores the state, shows the button's picture for it (1 listening, 0 not) and lets pending
  // window events run, so the change shows while the main thread is busy.
  void SetListening(bool Value);
  bool Listening() const { return FListening; }
  // Replaces the label's text and lets pending window events run. A translation that grows
  // comes here at every step, the final text last; messages for the user come here too.
  void SetTranslation(const QString& Value);
  // Shows or hides the source line (the bar grows by SourceLineHeight while it shows); hiding it
  // clears it.
  void SetShowSource(bool Value);
  bool ShowSource() const { return FShowSource; }
  // Replaces the source line's text (seen only while the line shows).
  void SetSourceText(const QString& Value);
  // The translator's state in a few words (listening, translating, paused and why), in small
  // type beside the button.
  void SetStatus(const QString& Value);
  static constexpr int StatusWidth = 180;

  // Where the bar goes: left edge 0, its bottom on the bottom of the work area, as wide as the
  // whole desktop.
  static QRect Placement(const QRect& WorkArea, const QRect& Desktop, int Height);

  std::function<void()> OnControlStart;
  std::function<void()> OnControlStop;
  std::function<void()> OnControlConfiguration;
  std::function<void()> OnControlExit;

  QLabel* TranslationLabel() const { return FLabel; }
  QLabel* SourceLabel() const { return FSourceLabel; }
  QLabel* StatusLabel() const { return FStatusLabel; }
  QPushButton* ControlButton() const { return FButton; }
  QMenu* PopupMenu() const { return FMenu; }
  int ButtonImageIndex() const { return FImageIndex; }

protected:
  virtual void DoControlStart();
  virtual void DoControlStop();
  virtual void DoControlConfiguration();
  virtual void DoControlExit();
  void showEvent(QShowEvent* Event) override;

private:
  void SetImageIndex(int Index);
  void Place();

  QLabel* FLabel;
  QLabel* FSourceLabel;
  QLabel* FStatusLabel;
  QPushButton* FButton;
  QMenu* FMenu;
  QPixmap FImages[2];
  int FImageIndex = 0;
  bool FListening = false;
  bool FShowSource = false;
};

} // namespace klv
