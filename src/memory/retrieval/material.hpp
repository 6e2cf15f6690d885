#pragma once

// The uniform record of everything the retrieval sources find (memories, skill lines,
// knowledge-base chunks, graph entities) and the four lists one retrieval yields.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nolva::memory::retrieval {

enum class Source { Memory, Rag, Skill, Graph };

// "mem", "rag", "skill", "graph": the labels the distiller sees.
std::string_view source_label(Source s);

struct Material {
  std::string id;  // prefixed by its source ("mem:", "rag:", "skill:", "graph:")
  std::string title;
  std::string summary;
  std::string body;
  float score = 0.0f;
  Source source = Source::Memory;

  static Material new_memory(std::string_view memory_id, std::string_view name,
                             std::string_view description, std::string_view content, float score);
  static Material new_rag(std::string_view first, std::string_view second, std::string_view title,
                          float score, std::string_view summary, std::string_view body);
  static Material new_skill(std::string_view skill, std::size_t line_no,
                            std::string_view matched_line, float score, std::string_view body);
  static Material new_graph(std::string_view entity, std::string_view entity_type,
                            std::string_view body, float score);
};

struct RetrievalResult {
  std::vector<Material> memory;
  std::vector<Material> skill;
  std::vector<Material> rag;
  std::vector<Material> graph;

  bool empty() const { return memory.empty() && skill.empty() && rag.empty() && graph.empty(); }
  // At most `total` materials: memories and skills first, the first `rag_quota` knowledge
  // chunks and `graph_quota` graph entities always kept (within the total).
  std::vector<const Material*> flatten_with_quota(std::size_t total, std::size_t rag_quota,
                                                  std::size_t graph_quota) const;
};

// (source, target, description) of one graph relationship.
using Relation = std::tuple<std::string, std::string, std::string>;
std::string render_entity_body(std::string_view description, const std::vector<Relation>& rels);

}  // namespace nolva::memory::retrieval
