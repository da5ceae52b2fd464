#include "app/icon/icon.h"

namespace tarnwick {

extern const char icon_base64[] =
#include "app/icon/icon_base64.inc"
    ;

}  // namespace tarnwick
