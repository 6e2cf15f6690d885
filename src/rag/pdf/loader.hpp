#pragma once

// Finds the PDF engine library once per process, binds the functions of engine::Api,
// initialises it and publishes the table, or nothing when no usable library is found
// (callers then use the fallback engine). Also owns the lock that serialises all
// engine document work in the process: the engine is process-global and not safe for
// concurrent use.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "rag/pdf/pdfium_api.hpp"

namespace nolva::rag::pdf {

// The bound engine, or null when none could be loaded. The first caller loads; the
// others wait for it; the result is final for the life of the process.
const engine::Api* pdfium();

// Held for as long as a document of the engine is open.
std::unique_lock<std::mutex> pdfium_document_guard();

// The directories searched, in order, before the system's library search path.
std::vector<std::filesystem::path> pdfium_candidate_dirs();

// Opens the library at `file` and resolves every entry point; the error is the binding
// layer's complaint. Nothing is initialised.
std::expected<engine::Api, std::string> try_bind_at(const std::filesystem::path& file);

}  // namespace nolva::rag::pdf
