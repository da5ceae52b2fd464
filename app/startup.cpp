/*
 * Works out where the drop folder is and makes sure it exists as a directory.
 */
#include "app/startup.h"

#include <system_error>

#include "files/files.h"

namespace fs = std::filesystem;

namespace tarnwick {

fs::path drop_folder(const fs::path& home_dir) { return home_dir / "Pictures" / "tarnwick"; }

void ensure_drop_folder(const fs::path& watch_dir) {
  std::error_code ec;
  fs::create_directories(watch_dir, ec);
  // A plain file of that name can leave ec clear, hence this check.
  if (!ec && !fs::is_directory(watch_dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    throw std::system_error(ec, "cannot create the drop folder " + files::utf8(watch_dir));
  }
}

}  // namespace tarnwick
