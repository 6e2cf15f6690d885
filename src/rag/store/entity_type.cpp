#include "rag/store/entity_type.hpp"

#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "util/text.hpp"

namespace nolva::rag::store {
namespace {

struct Row {
  std::string_view canonical;
  std::initializer_list<std::string_view> forms;
};

const std::array<Row, 10>& vocabulary() {
  static const std::array<Row, 10> kRows = {{
      {"人物", {"人", "human", "person", "people", "人物", "人员"}},
      {"组织",
       {"org", "company", "institution", "organization", "organisation", "组织", "机构", "公司",
        "企业", "单位"}},
      {"地点", {"geo", "place", "region", "location", "地点", "位置", "地区", "地方", "区域"}},
      {"产品", {"item", "goods", "product", "产品", "商品", "物品"}},
      {"概念", {"idea", "notion", "concept", "概念", "理念"}},
      {"事件", {"event", "activity", "事件", "活动"}},
      {"时间", {"time", "date", "datetime", "时间", "日期"}},
      {"文档", {"doc", "file", "document", "文档", "文件"}},
      {"技术", {"tech", "technology", "技术", "科技"}},
      {"主题", {"topic", "theme", "subject", "主题", "话题"}},
  }};
  return kRows;
}

}  // namespace

std::string canonicalize_entity_type(std::string_view raw) {
  const auto trimmed = util::trim(raw, util::Space::Unicode);
  if (trimmed.empty()) return {};
  std::string lower;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower()
      .toUTF8String(lower);
  for (const auto& row : vocabulary()) {
    for (auto form : row.forms) {
      if (form == lower) return std::string(row.canonical);
    }
  }
  return lower;
}

}  // namespace nolva::rag::store
