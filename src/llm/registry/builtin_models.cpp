// The built-in model catalogue. The figures are the providers' published limits; the base URLs
// are the providers' public API hosts (the local runtime listens on the loopback host).

#include <array>

#include "llm/registry/model_definition.hpp"

namespace nolva::llm::registry {

namespace {

struct ProviderDefaults {
  std::string_view id;
  std::string_view api_base;
  ApiProtocol protocol;
};

struct Row {
  std::string_view provider;
  std::string_view id;
  std::string_view name;
  std::uint32_t caps;
  std::uint32_t context_window;
  std::uint32_t max_output_tokens;
};

constexpr std::uint32_t kTVF = kCapText | kCapVision | kCapFunctionCalling;  // 11
constexpr std::uint32_t kTF = kCapText | kCapFunctionCalling;                // 9
constexpr std::uint32_t kTV = kCapText | kCapVision;                         // 3
constexpr std::uint32_t kT = kCapText;                                       // 1

constexpr std::array kProviders = {
    ProviderDefaults{"openai", "https://api.openai.com/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"anthropic", "https://api.anthropic.com", ApiProtocol::AnthropicMessages},
    ProviderDefaults{"google", "https://generativelanguage.googleapis.com/v1beta/openai",
                     ApiProtocol::OpenAICompatible},
    ProviderDefaults{"deepseek", "https://api.deepseek.com/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"alibaba", "https://dashscope.aliyuncs.com/compatible-mode/v1",
                     ApiProtocol::OpenAICompatible},
    ProviderDefaults{"minimax", "https://api.minimaxi.com/anthropic",
                     ApiProtocol::AnthropicMessages},
    ProviderDefaults{"zhipu", "https://open.bigmodel.cn/api/paas/v4",
                     ApiProtocol::OpenAICompatible},
    ProviderDefaults{"baidu", "https://qianfan.baidubce.com/v2", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"moonshot", "https://api.moonshot.cn/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"01ai", "https://api.lingyiwanwu.com/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"bytedance", "https://ark.cn-beijing.volces.com/api/v3",
                     ApiProtocol::OpenAICompatible},
    ProviderDefaults{"xai", "https://api.x.ai/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"ollama", "http://localhost:11434/v1", ApiProtocol::OpenAICompatible},
    ProviderDefaults{"openrouter", "https://openrouter.ai/api/v1", ApiProtocol::OpenAICompatible},
};

constexpr std::array kRows = {
    Row{"openai", "gpt-5.5", "GPT-5.5", kTVF, 1'050'000, 128'000},
    Row{"openai", "gpt-5.5-pro", "GPT-5.5 Pro", kTVF, 1'050'000, 128'000},
    Row{"openai", "gpt-5.4", "GPT-5.4", kTVF, 1'050'000, 128'000},
    Row{"openai", "gpt-5.4-mini", "GPT-5.4 Mini", kTVF, 400'000, 128'000},
    Row{"openai", "gpt-5.4-nano", "GPT-5.4 Nano", kTVF, 400'000, 128'000},
    Row{"openai", "gpt-4.1", "GPT-4.1", kTVF, 1'047'576, 32'768},
    Row{"openai", "gpt-4.1-mini", "GPT-4.1 Mini", kTVF, 1'047'576, 32'768},
    Row{"openai", "gpt-4.1-nano", "GPT-4.1 Nano", kTVF, 1'047'576, 32'768},
    Row{"openai", "o3", "o3", kTVF, 200'000, 100'000},
    Row{"openai", "o4-mini", "o4-mini", kTVF, 200'000, 100'000},

    Row{"anthropic", "claude-opus-4-8", "Claude Opus 4.8", kTVF, 1'000'000, 128'000},
    Row{"anthropic", "claude-opus-4-7", "Claude Opus 4.7", kTVF, 1'000'000, 128'000},
    Row{"anthropic", "claude-opus-4-6", "Claude Opus 4.6", kTVF, 1'000'000, 128'000},
    Row{"anthropic", "claude-sonnet-4-6", "Claude Sonnet 4.6", kTVF, 1'000'000, 64'000},
    Row{"anthropic", "claude-haiku-4-5-20251001", "Claude Haiku 4.5", kTVF, 200'000, 64'000},
    Row{"anthropic", "claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", kTVF, 200'000, 64'000},

    Row{"google", "gemini-3.1-pro-preview", "Gemini 3.1 Pro", kTVF, 1'048'576, 65'536},
    Row{"google", "gemini-3.5-flash", "Gemini 3.5 Flash", kTVF, 1'048'576, 65'536},
    Row{"google", "gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", kTVF, 1'048'576, 65'536},
    Row{"google", "gemini-2.5-pro", "Gemini 2.5 Pro", kTVF, 1'048'576, 65'536},
    Row{"google", "gemini-2.5-flash", "Gemini 2.5 Flash", kTVF, 1'048'576, 65'536},

    Row{"deepseek", "deepseek-v4-pro", "DeepSeek V4 Pro", kTF, 1'000'000, 384'000},
    Row{"deepseek", "deepseek-v4-flash", "DeepSeek V4 Flash", kTF, 1'000'000, 384'000},
    Row{"deepseek", "deepseek-chat", "DeepSeek Chat (V3, legacy)", kTF, 64'000, 8'192},
    Row{"deepseek", "deepseek-reasoner", "DeepSeek Reasoner (R1, legacy)", kT, 64'000, 8'192},

    Row{"alibaba", "qwen3-max", "Qwen3 Max", kTF, 262'144, 32'768},
    Row{"alibaba", "qwen3.5-plus", "Qwen3.5 Plus", kTF, 1'000'000, 65'536},
    Row{"alibaba", "qwen3.5-flash", "Qwen3.5 Flash", kTF, 1'000'000, 65'536},
    Row{"alibaba", "qwen3-vl-plus", "Qwen3-VL Plus", kTVF, 262'144, 32'768},
    Row{"alibaba", "qwen-max-latest", "Qwen Max (Latest)", kTF, 131'072, 129'024},
    Row{"alibaba", "qwen-plus", "Qwen Plus", kTF, 1'000'000, 32'768},
    Row{"alibaba", "qwen-vl-max", "Qwen VL Max", kTV, 32'000, 8'192},
    Row{"alibaba", "qwen-long", "Qwen Long", kT, 10'000'000, 8'192},

    Row{"minimax", "MiniMax-M3", "MiniMax M3", kTF, 1'000'000, 65'536},
    Row{"minimax", "MiniMax-M2.7", "MiniMax M2.7", kTF, 204'800, 65'536},
    Row{"minimax", "MiniMax-M2.7-highspeed", "MiniMax M2.7 高速版", kTF, 204'800, 65'536},
    Row{"minimax", "MiniMax-M2.5", "MiniMax M2.5", kTF, 204'800, 65'536},
    Row{"minimax", "MiniMax-M2.5-highspeed", "MiniMax M2.5 高速版", kTF, 204'800, 65'536},

    Row{"zhipu", "glm-5.2", "GLM-5.2", kTF, 1'000'000, 131'072},
    Row{"zhipu", "glm-5.1", "GLM-5.1", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-5", "GLM-5", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-5-turbo", "GLM-5 Turbo", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-5v-turbo", "GLM-5V Turbo", kTVF, 128'000, 32'000},
    Row{"zhipu", "glm-4.7", "GLM-4.7", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-4.7-flashx", "GLM-4.7 FlashX", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-4.6", "GLM-4.6", kTF, 200'000, 128'000},
    Row{"zhipu", "glm-4.6v", "GLM-4.6V", kTVF, 128'000, 32'000},
    Row{"zhipu", "glm-4-long", "GLM-4 Long", kT, 1'000'000, 4'096},

    Row{"baidu", "ernie-5.1", "文心一言 5.1", kTVF, 128'000, 16'384},
    Row{"baidu", "ernie-5.0", "文心一言 5.0", kTVF, 64'000, 16'384},
    Row{"baidu", "ernie-x1.1", "文心一言 X1.1", kTF, 128'000, 16'384},
    Row{"baidu", "ernie-4.5-turbo-128k", "文心一言 4.5 Turbo", kTVF, 128'000, 8'192},
    Row{"baidu", "ernie-speed-128k", "文心一言 Speed 128K", kTF, 128'000, 8'192},

    Row{"moonshot", "kimi-k2.6", "Kimi K2.6", kTVF, 262'144, 65'536},
    Row{"moonshot", "kimi-k2.5", "Kimi K2.5", kTVF, 262'144, 65'536},
    Row{"moonshot", "moonshot-v1-128k", "Moonshot V1 128K", kTF, 128'000, 128'000},

    Row{"01ai", "yi-large", "Yi Large", kTF, 32'768, 8'192},

    Row{"bytedance", "doubao-seed-2-0-pro", "豆包 Seed 2.0 Pro", kTVF, 256'000, 65'536},
    Row{"bytedance", "doubao-seed-2-0-lite", "豆包 Seed 2.0 Lite", kTVF, 256'000, 32'768},
    Row{"bytedance", "doubao-seed-1-6-vision", "豆包 Seed 1.6 Vision", kTVF, 256'000, 65'536},

    Row{"xai", "grok-4.3", "Grok 4.3", kTVF, 1'000'000, 16'384},
    Row{"xai", "grok-4.1-fast", "Grok 4.1 Fast", kTVF, 2'000'000, 16'384},

    Row{"ollama", "ollama/llama3", "Llama 3 (Ollama)", kT, 8'192, 4'096},
    Row{"ollama", "ollama/qwen2", "Qwen 2 (Ollama)", kT, 32'768, 4'096},
    Row{"ollama", "ollama/mistral", "Mistral (Ollama)", kT, 32'768, 4'096},
    Row{"ollama", "ollama/deepseek-r1", "DeepSeek R1 (Ollama)", kT, 64'000, 8'192},
    Row{"ollama", "ollama/gemma2", "Gemma 2 (Ollama)", kT, 8'192, 4'096},

    Row{"openrouter", "openrouter/auto", "OpenRouter Auto", kTVF, 128'000, 16'384},
};

static_assert(kRows.size() == 68);

const ProviderDefaults& defaults_of(std::string_view provider) {
  for (const auto& p : kProviders) {
    if (p.id == provider) return p;
  }
  // Every row names a provider of the table; reaching here is a fault in the table above.
  std::abort();
}

}  // namespace

ModelRegistry builtin_models() {
  ModelRegistry out;
  out.reserve(kRows.size());
  for (const auto& row : kRows) {
    const auto& p = defaults_of(row.provider);
    out.emplace(std::string(row.id), ModelDefinition{
                                         .id = std::string(row.id),
                                         .name = std::string(row.name),
                                         .provider = std::string(row.provider),
                                         .default_api_base = std::string(p.api_base),
                                         .capabilities_bits = row.caps,
                                         .context_window = row.context_window,
                                         .max_output_tokens = row.max_output_tokens,
                                         .api_protocol = p.protocol,
                                     });
  }
  return out;
}

}  // namespace nolva::llm::registry
