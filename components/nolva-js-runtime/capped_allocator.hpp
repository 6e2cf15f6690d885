#pragma once

#include <v8-array-buffer.h>

#include <cstddef>
#include <memory>

namespace nolva::js {

// ArrayBuffer contents live outside the V8 heap, so the heap limit alone would let
// a script hold any amount of them. This allocator refuses once the buffers it
// holds together would pass `cap` bytes; V8 first collects garbage and retries,
// and only then the script sees a RangeError. Thread-safe: V8 frees buffers from
// its background threads.
std::unique_ptr<v8::ArrayBuffer::Allocator> make_capped_allocator(std::size_t cap);

}  // namespace nolva::js
