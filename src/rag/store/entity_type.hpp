#pragma once

// Entity types come from model extraction in Chinese or English, any letter
// case and many synonyms (Person, people, 人员). They are folded onto ten
// Chinese types so grouping, counting and filtering see one value per kind;
// types outside the vocabulary stay as they come, trimmed and lower-cased.

#include <string>
#include <string_view>

namespace nolva::rag::store {

// Idempotent: every result maps to itself. Thread-safe, no state.
std::string canonicalize_entity_type(std::string_view raw);

}  // namespace nolva::rag::store
