// The web data folder: persistent storage, cache and cookies of the web view.
#pragma once

#include <filesystem>
#include <optional>

namespace velocanto {

// The base by the web data rule: an absolute XDG_DATA_HOME, else HOME + ".local/share" when that is absolute.
std::optional<std::filesystem::path> web_data_base(const char* xdg_data_home, const char* home);

// Creates <base>/com.velocanto.app (mode 0700, with every missing parent) from the environment. A folder that
// cannot be created gives the warning "Cannot create {}: {}; logins will not survive a restart" and none.
std::optional<std::filesystem::path> web_data_dir();
std::optional<std::filesystem::path> web_data_dir(const char* xdg_data_home, const char* home);

}  // namespace velocanto
