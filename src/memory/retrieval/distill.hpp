#pragma once

// Stage three of retrieval: the model decides for each candidate whether its body reaches
// the agent's prompt verbatim, as a one-line summary, or not at all. Never loses material
// by failure: whenever the model cannot help, every candidate is kept in full.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/model.hpp"
#include "memory/retrieval/material.hpp"

namespace nolva::memory::retrieval::distill {

enum class KeepDecision { Full, Summary, Drop };

struct DistilledItem {
  std::string id;
  KeepDecision keep = KeepDecision::Full;
  std::string summary;
};

struct DistillRaw {
  std::vector<DistilledItem> items;
};

struct DistilledMaterial {
  Material material;
  std::string summary;
  KeepDecision keep = KeepDecision::Full;
};

boost::asio::awaitable<std::vector<DistilledMaterial>> distill(
    std::shared_ptr<agent::runner::TurnModel> model, std::string question,
    std::vector<Material> materials);

std::string render_payload(std::string_view question, const std::vector<Material>& materials);
std::optional<DistillRaw> parse_distill(std::string_view reply);
std::vector<DistilledMaterial> apply_decisions(std::vector<Material> materials,
                                               const std::vector<DistilledItem>& items);
// 200 per material plus 256, within 1,024..4,096.
std::uint32_t output_budget(std::size_t materials);

}  // namespace nolva::memory::retrieval::distill
