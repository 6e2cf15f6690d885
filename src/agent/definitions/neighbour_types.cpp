#include "agent/definitions/neighbour_types.hpp"

#include "util/ids.hpp"
#include "util/time.hpp"

namespace nolva::agent {

DispatchSubscription DispatchSubscription::for_type(std::string task_type) {
  DispatchSubscription s;
  s.task_types.push_back(std::move(task_type));
  return s;
}

std::string_view to_text(SubAgentType t) {
  return t == SubAgentType::Resident ? "resident" : "one_shot";
}

SubAgentEntry SubAgentEntry::make(bool resident, std::string identity_id, std::string name,
                                  std::string system_prompt) {
  SubAgentEntry e;
  e.id = std::string("sa_") + (resident ? "res" : "once") + "_" + util::uuid_v4().substr(0, 8);
  e.type = resident ? SubAgentType::Resident : SubAgentType::OneShot;
  e.identity_id = std::move(identity_id);
  e.name = std::move(name);
  e.system_prompt = std::move(system_prompt);
  e.created_at = util::rfc3339_utc(util::now_ms());
  e.updated_at = e.created_at;
  return e;
}

}  // namespace nolva::agent
