#pragma once

// Browser client id → its operation gate, one registry per process.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resources/op_gate.hpp"

namespace nolva::resources::op_gate_registry {

struct GateSnapshot {
  std::optional<std::string> x_holder_id;  // never filled: the registry reads no holders
  std::uint64_t in_flight = 0;
};

// Thread-safety: every member may be called from any thread; one read-write lock per
// shard, never held while an operation waits or runs.
class OpGateRegistry {
 public:
  // The client's gate, made and registered on first use. Two first calls for one id at
  // the same moment get the same gate.
  std::shared_ptr<op_gate::ClientOpGate> for_client(const std::string& client_id);
  // Forgets the client's gate; guards on it keep working on the old gate.
  void remove(const std::string& client_id);
  std::vector<std::pair<std::string, GateSnapshot>> snapshot() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<op_gate::ClientOpGate>> gates;
  };
  Shard& shard_of(const std::string& id);

  std::array<Shard, kShards> shards_;
};

}  // namespace nolva::resources::op_gate_registry
