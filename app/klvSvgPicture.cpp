#include "app/klvSvgPicture.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QColor>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace klv {

namespace {

double Number(const QXmlStreamAttributes& a, const char* name, double fallback = 0) {
  bool ok = false;
  const double v = a.value(QLatin1String(name)).toDouble(&ok);
  return ok ? v : fallback;
}

QPolygonF Points(const QXmlStreamAttributes& a) {
  QPolygonF poly;
  const QString text = a.value(QLatin1String("points")).toString();
  const auto parts = text.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) poly << QPointF(parts[i].toDouble(), parts[i + 1].toDouble());
  return poly;
}

void SetStyle(QPainter& p, const QXmlStreamAttributes& a) {
  const QString fill = a.value(QLatin1String("fill")).toString();
  if (fill == QLatin1String("none")) p.setBrush(Qt::NoBrush);
  else p.setBrush(QColor(fill.isEmpty() ? QStringLiteral("#000000") : fill));
  const QString stroke = a.value(QLatin1String("stroke")).toString();
  if (stroke.isEmpty() || stroke == QLatin1String("none")) {
    p.setPen(Qt::NoPen);
  } else {
    QPen pen{QColor(stroke)};
    pen.setWidthF(Number(a, "stroke-width", 1));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
  }
}

} // namespace

QPixmap RenderSvgPicture(const QByteArray& svg, int width, int height) {
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QXmlStreamReader xml(svg);
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    const auto name = xml.name();
    const auto a = xml.attributes();
    if (name == QLatin1String("svg")) {
      const auto box = a.value(QLatin1String("viewBox")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (box.size() == 4) {
        p.scale(width / box[2].toDouble(), height / box[3].toDouble());
        p.translate(-box[0].toDouble(), -box[1].toDouble());
      }
      continue;
    }
    SetStyle(p, a);
    if (name == QLatin1String("rect")) {
      const double rx = Number(a, "rx");
      p.drawRoundedRect(QRectF(Number(a, "x"), Number(a, "y"), Number(a, "width"), Number(a, "height")), rx, rx);
    } else if (name == QLatin1String("circle")) {
      const double r = Number(a, "r");
      p.drawEllipse(QPointF(Number(a, "cx"), Number(a, "cy")), r, r);
    } else if (name == QLatin1String("ellipse")) {
      p.drawEllipse(QPointF(Number(a, "cx"), Number(a, "cy")), Number(a, "rx"), Number(a, "ry"));
    } else if (name == QLatin1String("line")) {
      p.drawLine(QPointF(Number(a, "x1"), Number(a, "y1")), QPointF(Number(a, "x2"), Number(a, "y2")));
    } else if (name == QLatin1String("polyline")) {
      p.drawPolyline(Points(a));
    } else if (name == QLatin1String("polygon")) {
      p.drawPolygon(Points(a));
    }
  }
  return pixmap;
}

QPixmap LoadSvgPicture(const QString& fileName, int width, int height) {
  QFile f(fileName);
  if (!f.open(QIODevice::ReadOnly)) return QPixmap();
  return RenderSvgPicture(f.readAll(), width, height);
}

namespace {

// An icon drawn from its SVG text at each size it is asked for, once per size. Nothing is drawn
// until the icon is shown, so making the icons costs nothing at start-up, and each place gets the
// picture at its own size instead of the nearest of a few drawn in advance.
class TklvSvgIconEngine final : public QIconEngine {
public:
  explicit TklvSvgIconEngine(QByteArray svg) : FSvg(std::move(svg)) {}

  // The pictures are square: a place that is not gets the largest square that fits, as an icon
  // of fixed pictures gives, never a stretched one.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize square = actualSize(size, mode, state);
    if (square.isEmpty()) return QPixmap();
    auto found = FDrawn.find(square.width());
    if (found == FDrawn.end())
      found = FDrawn.emplace(square.width(), RenderSvgPicture(FSvg, square.width(), square.height())).first;
    return found->second;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap picture = pixmap(rect.size() * ratio, mode, state);
    picture.setDevicePixelRatio(ratio);
    QRect place(QPoint(), picture.size() / ratio);
    place.moveCenter(rect.center());
    painter->drawPixmap(place, picture);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return QSize(side, side);
  }

  // The sizes a window manager or tray that takes a list of pictures is given.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int side : {16, 22, 24, 32, 48, 64, 128}) sizes.append(QSize(side, side));
    return sizes;
  }

  QIconEngine* clone() const override { return new TklvSvgIconEngine(FSvg); }
  QString key() const override { return QStringLiteral("klv-svg"); }
  bool isNull() override { return FSvg.isEmpty(); }

private:
  QByteArray FSvg;
  std::map<int, QPixmap> FDrawn; // by side
};

} // namespace

QIcon LoadSvgIcon(const QString& fileName) {
  QFile f(fileName);
  if (!f.open(QIODevice::ReadOnly)) return QIcon();
  return QIcon(new TklvSvgIconEngine(f.readAll()));
}

} // namespace klv
