/*
 * Draws the last input level as a bar on a decibel scale, green when the reading counts as sound
 * and grey when it does not, with a red mark at the threshold. SetReading and SetInactive store
 * the state and ask for a repaint, and paintEvent maps levels to pixels through XOf.
 */
#include "app/klvLevelMeter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace klv {

TklvLevelMeter::TklvLevelMeter(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(14);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TklvLevelMeter::SetReading(int aLevel, int aThreshold, bool aSound) {
  FActive = true;
  FLevel = std::clamp(aLevel, 0, MaxLevel);
  FThreshold = std::clamp(aThreshold, 0, MaxLevel);
  FSound = aSound;
  update();
}

void TklvLevelMeter::SetInactive() {
  FActive = false;
  FLevel = 0;
  FSound = false;
  update();
}

int TklvLevelMeter::XOf(int aLevel) const {
  // 0 dB at the top of the scale, -42 dB (level 1) and below at the left edge.
  if (aLevel <= 0) return 0;
  // Level 16 gives 20*log10(16/128) ≈ -18.1 dB, so share is (42-18.1)/42 ≈ 0.57 and the bar ends
  // at about 57% of the width; level 1 is just under -42 dB and is clamped to 0.
  const double db = 20 * std::log10(static_cast<double>(aLevel) / MaxLevel);
  const double share = std::clamp((db + 42.0) / 42.0, 0.0, 1.0);
  return static_cast<int>(std::lround(share * (width() - 1)));
}

// The threshold is the highest silent level, so the mark sits where the next level up begins.
int TklvLevelMeter::ThresholdX() const { return XOf(FThreshold + 1); }

void TklvLevelMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, palette().color(QPalette::Base));
  if (FActive) {
    const QColor fill = FSound ? QColor(0x2e, 0xa0, 0x43) : QColor(0x9a, 0x9a, 0x9a);
    p.fillRect(QRect(0, 0, XOf(FLevel), r.height()), fill);
    // The threshold: the first level that can count as sound.
    p.fillRect(QRect(ThresholdX() - 1, 0, 3, r.height()), QColor(0xd0, 0x30, 0x30));
  }
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

} // namespace klv
