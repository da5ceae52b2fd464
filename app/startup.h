#pragma once

#include <filesystem>

namespace tarnwick {

// home/Pictures/tarnwick: the drop folder. "Pictures" is taken literally.
std::filesystem::path drop_folder(const std::filesystem::path& home_dir);

// Creates the drop folder and any missing parent; leaves an existing one
// untouched. Throws if it cannot be created or is not a folder.
void ensure_drop_folder(const std::filesystem::path& watch_dir);

}  // namespace tarnwick
