// The floating controls bar: a borderless, semi-transparent window that stays above the others
// along the bottom of the screen, shows the latest translation in large type and carries one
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
  static constexpr int ButtonWidth = 55;
  static constexpr int Opacity = 200;  // of 255

  explicit TklvTranslatorControls(QWidget* Parent = nullptr);

  // Stores the state, shows the button's picture for it (1 listening, 0 not) and lets pending
  // window events run, so the change shows while the main thread is busy.
  void SetListening(bool Value);
  bool Listening() const { return FListening; }
  // Replaces the label's text and lets pending window events run.
  void SetTranslation(const QString& Value);

  // Where the bar goes: left edge 0, its bottom on the bottom of the work area, as wide as the
  // whole desktop.
  static QRect Placement(const QRect& WorkArea, const QRect& Desktop, int Height);

  std::function<void()> OnControlStart;
  std::function<void()> OnControlStop;
  std::function<void()> OnControlConfiguration;
  std::function<void()> OnControlExit;

  QLabel* TranslationLabel() const { return FLabel; }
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

  QLabel* FLabel;
  QPushButton* FButton;
  QMenu* FMenu;
  QPixmap FImages[2];
  int FImageIndex = 0;
  bool FListening = false;
};

} // namespace klv
