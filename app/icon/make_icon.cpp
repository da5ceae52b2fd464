// Draws tarnwick's icon. With a folder, writes the tray icon at each size
// panels draw it, in 8-bit indexed colour, into icon_base64.inc, the Base64
// text compiled into the program, and its 64-pixel picture as icon.png; and
// the Windows program's icon, tarnwick.ico, in full colour at the sizes
// Explorer, the Start menu and the taskbar draw at each scale:
// cmake --build build --target update_icon.
// With --theme FOLDER NAME, writes the same drawing in full colour at the
// sizes application menus use, as FOLDER/<size>x<size>/apps/NAME.png.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QHash>
#include <QList>
#include <algorithm>
#include <cstdio>

namespace {

void draw_sheet(QPainter& p, const QRectF& r, const QColor& colour, const char* label) {
  // A page with its top right corner folded over.
  const qreal fold = 6;
  QPainterPath sheet;
  sheet.moveTo(r.left(), r.top());
  sheet.lineTo(r.right() - fold, r.top());
  sheet.lineTo(r.right(), r.top() + fold);
  sheet.lineTo(r.right(), r.bottom());
  sheet.lineTo(r.left(), r.bottom());
  sheet.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(sheet);
  QPainterPath corner;
  corner.moveTo(r.right() - fold, r.top());
  corner.lineTo(r.right() - fold, r.top() + fold);
  corner.lineTo(r.right(), r.top() + fold);
  corner.closeSubpath();
  p.setBrush(colour.lighter(160));
  p.drawPath(corner);

  // Two text lines suggested on the sheet, then its label.
  p.setBrush(QColor(255, 255, 255, 150));
  p.drawRect(QRectF(r.left() + 3, r.top() + 8, r.width() - 10, 1.5));
  p.drawRect(QRectF(r.left() + 3, r.top() + 12, r.width() - 8, 1.5));
  QFont font("DejaVu Sans");
  font.setPixelSize(8);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(r.left(), r.top() + 15, r.width(), r.height() - 15), Qt::AlignCenter, label);
}

// The icon at `size` pixels square, drawn on a 64-unit grid.
QImage draw_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    // Navy rounded square in a light grey frame.
    p.setPen(QPen(QColor(0xd5, 0xd9, 0xe0), 3));
    p.setBrush(QColor(0x14, 0x22, 0x44));
    p.drawRoundedRect(QRectF(2.5, 2.5, 59, 59), 12, 12);

    draw_sheet(p, QRectF(8, 15, 20, 30), QColor(0xd6, 0x2b, 0x2b), "PDF");
    draw_sheet(p, QRectF(36, 15, 20, 30), QColor(0x2b, 0x6c, 0xd6), "PNG");

    // Arrow from one to the other.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf2, 0xf2, 0xf2));
    p.drawRect(QRectF(29, 29, 3.5, 2.5));
    QPainterPath head;
    head.moveTo(32, 26);
    head.lineTo(35.5, 30.25);
    head.lineTo(32, 34.5);
    head.closeSubpath();
    p.drawPath(head);

    // Green badge with a tick on the PNG sheet's top right corner.
    p.setPen(QPen(QColor(0x14, 0x22, 0x44), 1.5));
    p.setBrush(QColor(0x2e, 0xb8, 0x4a));
    p.drawEllipse(QPointF(54, 16), 7, 7);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(50.5, 16);
    tick.lineTo(53, 18.8);
    tick.lineTo(57.5, 13);
    p.drawPath(tick);
  }
  return image;
}

int write_theme_icons(const QString& folder, const QString& name) {
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
    if (!QDir().mkpath(dir) || !draw_icon(size).save(dir + "/" + name + ".png", "PNG")) {
      std::fprintf(stderr, "cannot write the %dx%d icon into %s\n", size, size, qPrintable(dir));
      return 1;
    }
  }
  return 0;
}

// `image` as a PNG in 8-bit indexed colour. The palette: the picture's own
// colours, the most frequent first, at most 256; a pixel whose colour did
// not make it takes the nearest one. Empty if it cannot be encoded.
QByteArray indexed_png(const QImage& image) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  QList<QPair<int, QRgb>> by_count;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) by_count.append({it.value(), it.key()});
  // Ties broken by the colour itself, so that the same drawing always gives
  // the same bytes.
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  QList<QRgb> palette;
  for (const auto& [count, colour] : by_count) {
    if (palette.size() == 256) break;
    palette.append(colour);
  }
  std::printf("%d px: %lld colours, %lld in the palette\n", image.width(), static_cast<long long>(counts.size()),
              static_cast<long long>(palette.size()));
  const QImage indexed = image.convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!indexed.save(&buffer, "PNG")) return {};
  return png;
}

void put_le(QByteArray& out, quint32 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A Windows icon file: a directory of pictures, each a PNG (which Windows
// reads inside icons of any size since Vista). Empty if one cannot be made.
QByteArray windows_icon(const QList<int>& sizes) {
  QList<QByteArray> pictures;
  for (const int size : sizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!draw_icon(size).save(&buffer, "PNG")) return {};
    pictures.append(png);
  }
  QByteArray ico;
  put_le(ico, 0, 2);  // reserved
  put_le(ico, 1, 2);  // an icon, not a cursor
  put_le(ico, static_cast<quint32>(sizes.size()), 2);
  quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
  for (qsizetype i = 0; i < sizes.size(); ++i) {
    const quint32 side = sizes[i] >= 256 ? 0 : static_cast<quint32>(sizes[i]);  // 0 means 256
    put_le(ico, side, 1);
    put_le(ico, side, 1);
    put_le(ico, 0, 1);   // no palette
    put_le(ico, 0, 1);   // reserved
    put_le(ico, 1, 2);   // planes
    put_le(ico, 32, 2);  // bits per pixel
    put_le(ico, static_cast<quint32>(pictures[i].size()), 4);
    put_le(ico, offset, 4);
    offset += static_cast<quint32>(pictures[i].size());
  }
  for (const QByteArray& picture : pictures) ico += picture;
  return ico;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc == 4 && QByteArray(argv[1]) == "--theme") {
    return write_theme_icons(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER | --theme FOLDER NAME\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QByteArray inc = "// Written by make_icon.cpp: the tray icon at each size, PNG files in Base64.\n";
  QByteArray largest;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    largest = indexed_png(draw_icon(size));
    if (largest.isEmpty()) {
      std::fprintf(stderr, "cannot encode the %d-pixel icon\n", size);
      return 1;
    }
    // Standard Base64, 76 characters a line, as C string literal lines.
    const QByteArray text = largest.toBase64();
    inc += "{" + QByteArray::number(size) + ",\n";
    for (qsizetype at = 0; at < text.size(); at += 76) {
      inc += "\"" + text.mid(at, 76) + "\\n\"\n";
    }
    inc += "},\n";
  }
  QFile png_file(folder + "/icon.png");
  if (!png_file.open(QIODevice::WriteOnly) || png_file.write(largest) != largest.size()) {
    std::fprintf(stderr, "cannot write icon.png\n");
    return 1;
  }
  const QByteArray ico = windows_icon({16, 20, 24, 32, 40, 48, 64, 256});
  QFile ico_file(folder + "/tarnwick.ico");
  if (ico.isEmpty() || !ico_file.open(QIODevice::WriteOnly) || ico_file.write(ico) != ico.size()) {
    std::fprintf(stderr, "cannot write tarnwick.ico\n");
    return 1;
  }
  QFile inc_file(folder + "/icon_base64.inc");
  if (!inc_file.open(QIODevice::WriteOnly) || inc_file.write(inc) != inc.size()) {
    std::fprintf(stderr, "cannot write icon_base64.inc\n");
    return 1;
  }
  return 0;
}
