// Draws the window's pictures beforehand for the device pixel ratios most screens have, so the
// window loads them at start-up instead of drawing them from their artwork.
//
//   PictureBaker OUTPUT_FOLDER      # writes <name>@<ratio>x.argb for every picture and ratio
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "Drawings.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: PictureBaker OUTPUT_FOLDER\n");
    return 64;
  }
  // Drawing into an image needs no screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "PictureBaker: cannot create %s\n", argv[1]);
    return 1;
  }
  for (const kiv::gui::TDrawing& drawing : kiv::gui::Drawings) {
    for (const int ratio : kiv::gui::BakedRatios) {
      const QImage image = kiv::gui::Draw(drawing, ratio);
      QFile file(folder.filePath(kiv::gui::BakedFileName(drawing, ratio)));
      const auto size = static_cast<qint64>(image.sizeInBytes());
      if (!file.open(QIODevice::WriteOnly) ||
          file.write(reinterpret_cast<const char*>(image.constBits()), size) != size) {
        std::fprintf(stderr, "PictureBaker: cannot write %s\n", qPrintable(file.fileName()));
        return 1;
      }
    }
  }
  return 0;
}
