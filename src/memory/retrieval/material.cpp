#include "memory/retrieval/material.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "memory/unicode.hpp"

namespace nolva::memory::retrieval {

std::string_view source_label(Source s) {
  switch (s) {
    case Source::Memory: return "mem";
    case Source::Rag: return "rag";
    case Source::Skill: return "skill";
    case Source::Graph: return "graph";
  }
  return "mem";
}

Material Material::new_memory(std::string_view memory_id, std::string_view name,
                              std::string_view description, std::string_view content,
                              float score) {
  return Material{fmt::format("mem:{}", memory_id), std::string(name), std::string(description),
                  std::string(content), score, Source::Memory};
}

Material Material::new_rag(std::string_view first, std::string_view second,
                           std::string_view title, float score, std::string_view summary,
                           std::string_view body) {
  return Material{fmt::format("rag:{}/{}", first, second), std::string(title),
                  std::string(summary), std::string(body), score, Source::Rag};
}

Material Material::new_skill(std::string_view skill, std::size_t line_no,
                             std::string_view matched_line, float score, std::string_view body) {
  return Material{fmt::format("skill:{}#{}", skill, line_no), fmt::format("{}:{}", skill, line_no),
                  std::string(unicode::first_chars(matched_line, 120)), std::string(body), score,
                  Source::Skill};
}

Material Material::new_graph(std::string_view entity, std::string_view entity_type,
                             std::string_view body, float score) {
  std::string id = "graph:";
  for (char c : entity) {
    if (c == ':') {
      id += "\uFF1A";
    } else {
      id += c;
    }
  }
  const auto type = unicode::trim(entity_type);
  std::string summary = type.empty() ? std::string("知识图谱实体") : fmt::format("图谱实体 · {}", type);
  return Material{std::move(id), std::string(entity), std::move(summary), std::string(body), score,
                  Source::Graph};
}

std::vector<const Material*> RetrievalResult::flatten_with_quota(std::size_t total,
                                                                 std::size_t rag_quota,
                                                                 std::size_t graph_quota) const {
  const std::size_t reserved_rag = std::min(rag_quota, rag.size());
  const std::size_t reserved_graph = std::min(graph_quota, graph.size());
  const std::size_t reserved = reserved_rag + reserved_graph;
  const std::size_t open = total > reserved ? total - reserved : 0;
  std::vector<const Material*> out;
  auto take = [&](const std::vector<Material>& list, std::size_t from) {
    for (std::size_t i = from; i < list.size() && out.size() < open; ++i) out.push_back(&list[i]);
  };
  take(memory, 0);
  take(skill, 0);
  take(rag, reserved_rag);
  take(graph, reserved_graph);
  for (std::size_t i = 0; i < reserved_rag; ++i) out.push_back(&rag[i]);
  for (std::size_t i = 0; i < reserved_graph; ++i) out.push_back(&graph[i]);
  if (out.size() > total) out.resize(total);
  return out;
}

std::string render_entity_body(std::string_view description, const std::vector<Relation>& rels) {
  std::string out;
  if (const auto d = unicode::trim(description); !d.empty()) {
    out += d;
    out += '\n';
  }
  if (rels.empty()) return out;
  out += "\n关联:\n";
  for (const auto& [source, target, desc] : rels) {
    const auto d = unicode::trim(desc);
    out += d.empty() ? fmt::format("- {} → {}\n", source, target)
                     : fmt::format("- {} → {}:{}\n", source, target, d);
  }
  return out;
}

}  // namespace nolva::memory::retrieval
