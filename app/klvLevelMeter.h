// The input level meter of the configuration page: a bar of the level the recorder heard last
// (0..128), with a mark at the threshold above which a level counts as sound.
#pragma once

#include <QWidget>

namespace klv {

class TklvLevelMeter : public QWidget {
public:
  static constexpr int MaxLevel = 128;

  explicit TklvLevelMeter(QWidget* parent = nullptr);

  // A reading: the level, the highest level that is silence, and whether it is sound (the level
  // rule, or the voice detector, says so). Inactive: nothing is being heard (not listening).
  void SetReading(int aLevel, int aThreshold, bool aSound);
  void SetInactive();

  bool Active() const { return FActive; }
  int Level() const { return FLevel; }
  int Threshold() const { return FThreshold; }
  bool Sound() const { return FSound; }
  // Where the threshold mark is drawn, in pixels from the left edge.
  int ThresholdX() const;

  QSize sizeHint() const override { return {240, 18}; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  // Levels are shown on a decibel scale, so room noise (1..2) and speech (10..100) both show.
  int XOf(int aLevel) const;

  bool FActive = false;
  int FLevel = 0;
  int FThreshold = 1;
  bool FSound = false;
};

} // namespace klv
