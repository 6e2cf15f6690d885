#include "resources/op_gate_registry.hpp"

#include <functional>
#include <mutex>

namespace nolva::resources::op_gate_registry {

OpGateRegistry::Shard& OpGateRegistry::shard_of(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

std::shared_ptr<op_gate::ClientOpGate> OpGateRegistry::for_client(const std::string& client_id) {
  Shard& s = shard_of(client_id);
  std::unique_lock lock(s.mu);
  auto& gate = s.gates[client_id];
  if (!gate) gate = op_gate::ClientOpGate::create();
  return gate;
}

void OpGateRegistry::remove(const std::string& client_id) {
  Shard& s = shard_of(client_id);
  std::unique_lock lock(s.mu);
  s.gates.erase(client_id);
}

std::vector<std::pair<std::string, GateSnapshot>> OpGateRegistry::snapshot() const {
  std::vector<std::pair<std::string, GateSnapshot>> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, gate] : s.gates) out.emplace_back(id, GateSnapshot{{}, gate->in_flight()});
  }
  return out;
}

}  // namespace nolva::resources::op_gate_registry
