/*
 * Works out where the web view keeps its persistent data and creates that folder, private to the
 * user. Having no base or failing to create the folder both yield none, but only the failure is
 * logged, so logging should be set up beforehand.
 */
#include "main/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/log.hpp"

namespace velocanto {

namespace fs = std::filesystem;

std::optional<fs::path> web_data_base(const char* xdg_data_home, const char* home) {
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return fs::path(xdg_data_home);
  // An empty or relative HOME gives no base (an empty one must not turn into "/.local/share").
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string base = home;
  // Avoids a doubled slash: "/home/u" and "/home/u/" both give "/home/u/.local/share".
  if (base.back() != '/') base.push_back('/');
  base += ".local/share";
  return fs::path(base);
}

namespace {

// mkdir -p with mode 0700; the first error, if any.
std::error_code create_private_folders(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    // Stops at the topmost folder that fails, so the caller reports the root cause. Folders
    // already made stay in place.
    if (auto ec = create_private_folders(parent)) return ec;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat call below may overwrite errno.
  const int error = errno;
  // Another process may have created the folder in the meantime; that is fine if it is a
  // directory.
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::error_code(error, std::generic_category());
}

}  // namespace

std::optional<fs::path> web_data_dir(const char* xdg_data_home, const char* home) {
  auto base = web_data_base(xdg_data_home, home);
  if (!base) return std::nullopt;
  fs::path folder = *base / "com.velocanto.app";
  if (auto ec = create_private_folders(folder)) {
    log::warn(log::kTargetMain, "Cannot create {}: {}; logins will not survive a restart", folder.string(),
              ec.message());
    return std::nullopt;
  }
  return folder;
}

std::optional<fs::path> web_data_dir() { return web_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

}  // namespace velocanto
