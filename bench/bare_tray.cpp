// A bare Qt 6 tray program: the application, one icon of one colour and nothing else.
// bench/translator_footprint.sh times its start to the tray icon beside klv-translator's.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("klv-bare-tray"));
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap picture(22, 22);
  picture.fill(Qt::darkGray);
  QSystemTrayIcon tray{QIcon(picture)};
  tray.show();
  return QApplication::exec();
}
