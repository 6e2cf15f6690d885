#pragma once

// The C interface through which the local embedding model runs a graph: what a runtime
// binding library exports and what the loader binds to once it has loaded that library.
//
// A binding library exports one function, `nolva_onnx_runtime_api`, returning a table of
// the calls below. The table is plain C so that the library may be built by any compiler
// and loaded with dlopen; nothing crosses the boundary but integers, floats, C strings and
// opaque handles.
//
// Conventions: every call that can fail returns a status handle, null on success; the
// caller reads its text with `status_message` and frees it with `release_status`. Every
// handle a call creates is freed by the matching `release_*` call. A session may be used
// from any thread, one `run` at a time (callers serialise).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOLVA_ONNX_RUNTIME_ABI 1
#define NOLVA_ONNX_RUNTIME_ENTRY "nolva_onnx_runtime_api"

typedef struct NolvaOrtStatus NolvaOrtStatus;
typedef struct NolvaOrtEnv NolvaOrtEnv;
typedef struct NolvaOrtSessionOptions NolvaOrtSessionOptions;
typedef struct NolvaOrtSession NolvaOrtSession;
typedef struct NolvaOrtValue NolvaOrtValue;
typedef struct NolvaOrtOutputs NolvaOrtOutputs;

typedef struct NolvaOrtApi {
  uint32_t abi_version; /* NOLVA_ONNX_RUNTIME_ABI */
  /* The runtime's version, e.g. "1.22.0". */
  const char* (*runtime_version)(void);

  const char* (*status_message)(const NolvaOrtStatus* status);
  void (*release_status)(NolvaOrtStatus* status);

  /* The runtime's default environment; one per process is enough. */
  NolvaOrtStatus* (*create_env)(NolvaOrtEnv** out);
  void (*release_env)(NolvaOrtEnv* env);

  NolvaOrtStatus* (*create_session_options)(NolvaOrtSessionOptions** out);
  NolvaOrtStatus* (*enable_all_optimizations)(NolvaOrtSessionOptions* options);
  NolvaOrtStatus* (*disable_memory_pattern)(NolvaOrtSessionOptions* options);
  NolvaOrtStatus* (*set_inter_op_threads)(NolvaOrtSessionOptions* options, int32_t threads);
  NolvaOrtStatus* (*set_intra_op_threads)(NolvaOrtSessionOptions* options, int32_t threads);
  void (*release_session_options)(NolvaOrtSessionOptions* options);

  /* Loads the graph file at `model_path` (UTF-8). */
  NolvaOrtStatus* (*create_session)(NolvaOrtEnv* env, const char* model_path,
                                    const NolvaOrtSessionOptions* options, NolvaOrtSession** out);
  void (*release_session)(NolvaOrtSession* session);

  /* A tensor of 64-bit integers over a copy of `data` (`count` elements of shape `shape`);
     fails when the shape does not hold `count` elements. */
  NolvaOrtStatus* (*create_i64_tensor)(const int64_t* data, size_t count, const int64_t* shape,
                                       size_t rank, NolvaOrtValue** out);
  void (*release_value)(NolvaOrtValue* value);

  /* Runs the graph with the named inputs; every output of the graph is returned. */
  NolvaOrtStatus* (*run)(NolvaOrtSession* session, const char* const* input_names,
                         const NolvaOrtValue* const* inputs, size_t input_count,
                         NolvaOrtOutputs** out);
  size_t (*output_count)(const NolvaOrtOutputs* outputs);
  const char* (*output_name)(const NolvaOrtOutputs* outputs, size_t index);
  /* The output's 32-bit float data and shape, valid until the outputs are released; fails
     when the output is not a float tensor. */
  NolvaOrtStatus* (*output_f32)(const NolvaOrtOutputs* outputs, size_t index, const float** data,
                                const int64_t** shape, size_t* rank);
  void (*release_outputs)(NolvaOrtOutputs* outputs);
} NolvaOrtApi;

/* The entry point: the table for `abi_version`, or null when the library does not speak
   that version. */
typedef const NolvaOrtApi* (*NolvaOrtApiEntry)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif
