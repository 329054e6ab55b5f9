// Draws the program's own pictures, which are kept as SVG files in the tree. Only the part of
// SVG that these pictures use is understood: the root's viewBox and the elements rect (with rx),
// circle, ellipse, line, polyline and polygon, with fill, stroke and stroke-width given as
// attributes and colours as #rrggbb or "none". Anything else is skipped.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace klv {

// Renders the SVG text at Width x Height pixels on a transparent ground.
QPixmap RenderSvgPicture(const QByteArray& svg, int width, int height);
// Loads an SVG file (a resource path such as ":/icons/tray-idle.svg") and renders it.
QPixmap LoadSvgPicture(const QString& fileName, int width, int height);
// An icon that draws the picture at each size it is shown at (an empty icon when the file
// cannot be read).
QIcon LoadSvgIcon(const QString& fileName);

} // namespace klv
