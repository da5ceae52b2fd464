/*
 * Builds the drop folder's path and creates that folder when it is missing.
 */
#include "app/startup.h"

#include <system_error>

#include "files/files.h"

namespace fs = std::filesystem;

namespace tarnwick {

fs::path drop_folder(const fs::path& home_dir) { return home_dir / "Pictures" / "tarnwick"; }

void ensure_drop_folder(const fs::path& watch_dir) {
  try {
    files::make_folder(watch_dir);
  } catch (const std::system_error& e) {
    // The error code is kept; the text gains the path.
    throw std::system_error(e.code(), "cannot create the drop folder " + files::utf8(watch_dir));
  }
}

}  // namespace tarnwick
