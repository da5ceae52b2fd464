/*
 * Defines the table of compiled-in icon pictures and counts its entries.
 */
#include "app/icon/icon.h"

namespace tarnwick {

extern const IconPicture icon_pictures[] = {
#include "app/icon/icon_base64.inc"
};
extern const std::size_t icon_picture_count = sizeof icon_pictures / sizeof icon_pictures[0];

}  // namespace tarnwick
