// JSON forms of the device records, and the UUID text rule for texts from the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bluetooth/app_state.hpp"
#include "bluez/uuid.hpp"
#include "runtime/expected.hpp"

namespace velocanto::bluetooth {

// Appends the compact JSON of `info`.
void write_device_json(const DeviceInfo& info, std::string& out);
// Appends the "deviceName" member: "," first when a member precedes it (and sets `has_member`), then the key and
// the name or null.
void write_device_name(bool& has_member, const std::optional<std::string>& name, std::string& out);
// A JSON string as the device records write it.
void write_json_string(std::string_view text, std::string& out);

// Reads a UUID text from the page; failure "Invalid UUID {text}: {message}".
Expected<ble::Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace velocanto::bluetooth
