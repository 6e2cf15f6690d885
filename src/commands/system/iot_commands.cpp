#include <vector>

#include "commands/system/system_commands.hpp"
#include "error/app_error.hpp"

namespace nolva::commands::system {

namespace {

// How one argument is decoded before the command refuses.
enum class Arg { Str, OptStr, Int, OptInt, OptFlag, Value };

struct Param {
  const char* key;
  Arg kind;
};

struct DeviceCommand {
  const char* name;
  std::vector<Param> params;
};

void decode(const shell::Args& args, const Param& p) {
  switch (p.kind) {
    case Arg::Str:
      (void)args.string(p.key);
      break;
    case Arg::OptStr:
      (void)args.opt_string(p.key);
      break;
    case Arg::Int:
      (void)args.integer(p.key);
      break;
    case Arg::OptInt:
      (void)args.opt_integer(p.key);
      break;
    case Arg::OptFlag:
      (void)args.opt_flag(p.key);
      break;
    case Arg::Value:
      (void)args.value(p.key);
      break;
  }
}

const DeviceCommand kDeviceCommands[] = {
    {"iot_add_device", {{"id", Arg::Str}, {"deviceType", Arg::Str}, {"name", Arg::OptStr}}},
    {"iot_bind_device", {{"deviceId", Arg::Str}, {"personId", Arg::Str}}},
    {"iot_delete_relation", {{"id", Arg::Str}}},
    {"iot_get_access_config", {}},
    {"iot_get_state", {}},
    {"iot_handle_event",
     {{"eventId", Arg::Str},
      {"status", Arg::Str},
      {"handler", Arg::OptStr},
      {"note", Arg::OptStr},
      {"subjectId", Arg::OptStr}}},
    {"iot_handover", {{"fromMs", Arg::OptInt}, {"toMs", Arg::OptInt}}},
    {"iot_handover_submit", {}},
    {"iot_list_device_models", {}},
    {"iot_list_relations", {{"nodeId", Arg::OptStr}}},
    {"iot_list_scenarios", {}},
    {"iot_remove_device", {{"id", Arg::Str}}},
    {"iot_set_broker",
     {{"host", Arg::Str}, {"port", Arg::Int}, {"username", Arg::Str}, {"password", Arg::OptStr}}},
    {"iot_set_device_name", {{"deviceId", Arg::Str}, {"name", Arg::Str}}},
    {"iot_set_property",
     {{"deviceId", Arg::Str},
      {"property", Arg::Str},
      {"value", Arg::Value},
      {"deviceType", Arg::OptStr}}},
    {"iot_set_scenario", {{"scenario", Arg::Str}}},
    {"iot_set_webhook",
     {{"url", Arg::OptStr},
      {"sos", Arg::OptStr},
      {"radar", Arg::OptStr},
      {"check", Arg::OptStr},
      {"report", Arg::OptStr}}},
    {"iot_simulate_event",
     {{"deviceId", Arg::Str},
      {"kind", Arg::Str},
      {"deviceType", Arg::OptStr},
      {"payload", Arg::Value},
      {"isSimulated", Arg::OptFlag}}},
    {"iot_test_connection",
     {{"host", Arg::OptStr},
      {"port", Arg::OptInt},
      {"username", Arg::OptStr},
      {"password", Arg::OptStr}}},
    {"iot_unbind_device", {{"deviceId", Arg::Str}}},
    {"iot_upsert_device_model", {{"model", Arg::Value}}},
    {"iot_upsert_person", {{"person", Arg::Value}}},
    {"iot_upsert_relation", {{"relation", Arg::Value}}},
};

}  // namespace

void register_iot_commands(shell::CommandRegistry& registry) {
  for (const auto& cmd : kDeviceCommands) {
    registry.add_async(cmd.name, [&cmd](const shell::CommandCall& c) -> shell::CommandOutcome {
      for (const auto& p : cmd.params) decode(c.args, p);
      throw AppError::internal("biz_iot disabled");
    });
  }
}

}  // namespace nolva::commands::system
