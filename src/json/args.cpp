/*
 * Turns a request's `args` value into typed records. A static table per record lists its keys,
 * whether they are required and a reader function for each; the read_*_args functions pass that
 * table with its failure texts to read_record, which does the walking and checking. The readers
 * convert a value through read_text, read_bool, read_bytes or read_optional_texts and let store
 * either fill the field or hand the failure text back. The tables are constant, so calls share no
 * changing state.
 */
#include "json/args.hpp"

#include <array>

#include "json/record.hpp"

namespace velocanto::json {

namespace {

// Field readers; the fields of each record in declared order, which is also their positional order.
template <class T>
std::optional<std::string> device_id(const Json& value, T& record) {
  // A template because four records have a deviceId; naming an instance such as
  // device_id<WriteArgs> gives the plain function pointer that FieldSpec::read holds.
  return store(read_text(value), record.deviceId);
}
template <class T>
std::optional<std::string> service_uuid(const Json& value, T& record) {
  return store(read_text(value), record.serviceUuid);
}
template <class T>
std::optional<std::string> characteristic_uuid(const Json& value, T& record) {
  return store(read_text(value), record.characteristicUuid);
}
// Null leaves the filter without a value, as leaving the key out does; an empty array gives a
// present but empty list.
template <class T>
std::optional<std::string> filter_uuids(const Json& value, T& record) {
  return store(read_optional_texts(value), record.filterUuids);
}

// The lambda captures nothing, so it converts to the function pointer a FieldSpec needs.
constexpr std::array<FieldSpec<FullscreenArgs>, 1> kFullscreenFields{{
    {"fullscreen", true, [](const Json& value, FullscreenArgs& r) { return store(read_bool(value), r.fullscreen); }},
}};
constexpr std::array<FieldSpec<DeviceArgs>, 1> kDeviceFields{{
    {"deviceId", true, device_id<DeviceArgs>},
}};
// Reordering rows changes the array form: ["x"] is accepted only because the optional field comes
// last.
constexpr std::array<FieldSpec<ConnectArgs>, 2> kConnectFields{{
    {"deviceId", true, device_id<ConnectArgs>},
    {"filterUuids", false, filter_uuids<ConnectArgs>},
}};
constexpr std::array<FieldSpec<CharacteristicArgs>, 3> kCharacteristicFields{{
    {"deviceId", true, device_id<CharacteristicArgs>},
    {"serviceUuid", true, service_uuid<CharacteristicArgs>},
    {"characteristicUuid", true, characteristic_uuid<CharacteristicArgs>},
}};
// The order also picks the reported failure: an object lacking serviceUuid and value names
// serviceUuid.
constexpr std::array<FieldSpec<WriteArgs>, 4> kWriteFields{{
    {"deviceId", true, device_id<WriteArgs>},
    {"serviceUuid", true, service_uuid<WriteArgs>},
    {"characteristicUuid", true, characteristic_uuid<WriteArgs>},
    {"value", true, [](const Json& value, WriteArgs& r) { return store(read_bytes(value), r.value); }},
}};
// With no required field, null, {} and [] all give a record without a filter.
constexpr std::array<FieldSpec<ScanArgs>, 1> kScanFields{{
    {"filterUuids", false, filter_uuids<ScanArgs>},
}};

}  // namespace

Expected<FullscreenArgs, std::string> read_fullscreen_args(const Json& args) {
  return read_record(args, RecordSpec<FullscreenArgs>{"struct FullscreenArgs", "struct FullscreenArgs with 1 element",
                                                      kFullscreenFields});
}

Expected<DeviceArgs, std::string> read_device_args(const Json& args) {
  return read_record(args, RecordSpec<DeviceArgs>{"struct DeviceArgs", "struct DeviceArgs with 1 element",
                                                  kDeviceFields});
}

// For [] the failure reads "invalid length 0, expected struct ConnectArgs with 2 elements", though
// one element is enough.
Expected<ConnectArgs, std::string> read_connect_args(const Json& args) {
  return read_record(args, RecordSpec<ConnectArgs>{"struct ConnectArgs", "struct ConnectArgs with 2 elements",
                                                   kConnectFields});
}

Expected<CharacteristicArgs, std::string> read_characteristic_args(const Json& args) {
  return read_record(args, RecordSpec<CharacteristicArgs>{"struct CharacteristicArgs",
                                                          "struct CharacteristicArgs with 3 elements",
                                                          kCharacteristicFields});
}

Expected<WriteArgs, std::string> read_write_args(const Json& args) {
  return read_record(args, RecordSpec<WriteArgs>{"struct WriteArgs", "struct WriteArgs with 4 elements", kWriteFields});
}

Expected<ScanArgs, std::string> read_scan_args(const Json& args) {
  // read_record uses the second text only when a required field is missing from an array, which
  // cannot happen here.
  return read_record(args, RecordSpec<ScanArgs>{"struct ScanArgs", "", kScanFields});
}

}  // namespace velocanto::json
