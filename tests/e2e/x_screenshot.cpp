// Grabs one X window of the running display into a PNG and prints its size and how many distinct
// colours it holds, so that a test can tell a drawn window from a blank one.
//
// Usage: x_screenshot WINDOW_ID OUT.png   (WINDOW_ID as xwininfo prints it, e.g. 0x200007)

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <set>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x_screenshot WINDOW_ID OUT.png\n");
    return 2;
  }
  bool ok = false;
  WId window = QString::fromUtf8(argv[1]).toULongLong(&ok, 0);
  if (!ok) {
    std::fprintf(stderr, "x_screenshot: '%s' is not a window id\n", argv[1]);
    return 2;
  }
  int qtArgc = 3;
  char platformFlag[] = "-platform";
  char platform[] = "xcb";
  char* qtArgv[] = {argv[0], platformFlag, platform, nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  QImage image = app.primaryScreen()->grabWindow(window).toImage();
  if (image.isNull() || !image.save(QString::fromUtf8(argv[2]), "PNG")) {
    std::fprintf(stderr, "x_screenshot: could not grab or save the window\n");
    return 1;
  }
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
  }
  std::printf("%d %d %zu\n", image.width(), image.height(), colours.size());
  return 0;
}
