#include "app/icon/icon.h"

#include <QByteArray>

namespace tarnwick {

extern const char icon_base64[] =
#include "app/icon/icon_base64.inc"
    ;

QImage get_icon_image() {
  // The decoder skips what is not Base64, here the line breaks.
  const QByteArray png = QByteArray::fromBase64(QByteArray(icon_base64));
  return QImage::fromData(png, "PNG");
}

}  // namespace tarnwick
