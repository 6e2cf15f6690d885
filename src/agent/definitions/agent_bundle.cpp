#include "agent/skills/embedded_tree.hpp"

namespace nolva::embedded {

// Defined beside the generated agent bundle, which this library compiles in.
const EmbeddedTree& EmbeddedTree::agents() {
  static const EmbeddedTree tree(
      std::vector<EmbeddedFile>(agent_bundle_files().begin(), agent_bundle_files().end()));
  return tree;
}

}  // namespace nolva::embedded
