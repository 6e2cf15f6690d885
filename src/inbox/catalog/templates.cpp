#include "inbox/catalog/templates.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace nolva::inbox::catalog_templates {

namespace bj = boost::json;
using catalog::MediaField;
using catalog::NewCatalogEntry;

namespace {

constexpr std::string_view kNoOverrides[] = {"__none__"};
constexpr std::string_view kMetricName[] = {"metric_name"};

const CatalogTemplate kTemplates[] = {
    {"product",
     "商品目录（电商抓取）：sku 主键 + 标题/价格/主图/图集(images 数组)/详情链接/描述。最常用，淘宝/京东/亚马逊/小红书商品都用这个。`image` 是主图单 URL，`images` 是图集数组（多角度 / SKU 切换 / 详情大图），两个 media_fields 都会自动下载，agent 抓 selector 时务必把图集字段抽成数组。",
     "sku", std::span(kNoOverrides, 0)},
    {"article",
     "长文 / 新闻 / 论坛贴 / 笔记：url 主键 + 标题/作者/正文/发布时间/标签 + 封面/图集。新闻聚合、博客抓取、论坛监控、小红书笔记都用这个。`cover` 是封面单 URL，`images` 是正文图集数组（笔记常 5-30 张），两个 media_fields 都会自动下载；scrape selectors 必须把 images 抽成数组。",
     "url", std::span(kNoOverrides, 0)},
    {"review", "评论 / 评分：review_id 主键 + 作者/评分/正文/被评对象/时间。商品评论、应用评分、影评抓取用这个。",
     "review_id", std::span(kNoOverrides, 0)},
    {"time_series",
     "时序数据：(metric+timestamp) 联合主键 + 数值 + 维度。价格历史、库存监控、流量统计、汇率追踪用这个。",
     "metric+timestamp", std::span(kMetricName)},
    {"image_gallery", "图片集 / 媒体库：image_url 主键 + 标题/标签/来源页。图片网站、产品图归档、社交媒体图片抓取用这个。",
     "image_url", std::span(kNoOverrides, 0)},
};

bj::value json(std::string_view text) { return util::json::parse(text)->value; }

const bj::value* member(const bj::value& overrides, std::string_view key) {
  if (!overrides.is_object()) return nullptr;
  auto it = overrides.get_object().find(key);
  return it == overrides.get_object().end() ? nullptr : &it->value();
}

std::string string_override(const bj::value& overrides, std::string_view key, std::string_view fallback) {
  const auto* v = member(overrides, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

MediaField image_media(std::string field, uint64_t max_bytes, bool gif) {
  std::vector<std::string> mime{"image/jpeg", "image/png", "image/webp"};
  if (gif) mime.emplace_back("image/gif");
  return MediaField{std::move(field), "image", "eager", max_bytes, std::move(mime)};
}

// Fills the schema, identity and widgets shared by every builder.
void finish(NewCatalogEntry& e, std::string_view properties_json, const bj::value& overrides,
            bj::array required, std::vector<std::string> identity, std::string_view list_widget,
            bj::value detail, std::string_view card_widget) {
  auto props = json(properties_json).as_object();
  merge_extra_fields(props, overrides);
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  e.schema_json = std::move(schema);
  e.identity_fields = std::move(identity);
  e.list_widget = json(list_widget);
  e.detail_widget = std::move(detail);
  e.card_widget = json(card_widget);
}

}  // namespace

std::span<const CatalogTemplate> templates() { return kTemplates; }

const CatalogTemplate* find(std::string_view name) {
  for (const auto& t : kTemplates)
    if (t.name == name) return &t;
  return nullptr;
}

NewCatalogEntry base_entry(std::string event_type, std::string display_name) {
  NewCatalogEntry e;
  e.event_type = std::move(event_type);
  e.display_name = std::move(display_name);
  e.schema_json = nullptr;
  e.auto_inbox = false;
  e.kind = "entity";
  e.category = "crawl_data";
  return e;
}

void merge_extra_fields(bj::object& properties, const bj::value& overrides) {
  const auto* extra = member(overrides, "extra_fields");
  if (!extra || !extra->is_object()) return;
  for (const auto& kv : extra->get_object()) properties[kv.key()] = kv.value();
}

std::expected<NewCatalogEntry, std::string> materialise_template(std::string_view name, std::string event_type,
                                                                 std::string display_name,
                                                                 const bj::value& overrides) {
  const auto* t = find(name);
  if (!t) {
    std::string valid;
    for (const auto& each : kTemplates) valid += (valid.empty() ? "" : " | ") + std::string(each.name);
    return std::unexpected(fmt::format("unknown template `{}`. Valid: {}", name, valid));
  }
  for (auto key : t->required_overrides) {
    if (!member(overrides, key))
      return std::unexpected(fmt::format(
          "template `{0}` requires override `{1}`. Pass it in `overrides: {{ \"{1}\": \"...\" }}`.", t->name, key));
  }
  if (t->name == "product") return product_template(std::move(event_type), std::move(display_name), overrides);
  if (t->name == "article") return article_template(std::move(event_type), std::move(display_name), overrides);
  if (t->name == "review") return review_template(std::move(event_type), std::move(display_name), overrides);
  if (t->name == "time_series")
    return time_series_template(std::move(event_type), std::move(display_name), overrides);
  return image_gallery_template(std::move(event_type), std::move(display_name), overrides);
}

NewCatalogEntry product_template(std::string event_type, std::string display_name, const bj::value& overrides) {
  const auto id = string_override(overrides, "identity_field", "sku");
  auto e = base_entry(std::move(event_type), display_name);
  auto detail = json(R"({"kind":"card","children":[
    {"kind":"image_field","label":"","field":"image"},
    {"kind":"image_gallery","label":"商品图集","field":"images","thumbMaxWidth":180,"thumbMaxHeight":180,"limit":20,"hideWhenMissing":true},
    {"kind":"section","title":"基本信息","children":[
      {"kind":"field","label":"标题","value":"$.title"},
      {"kind":"field","label":"SKU","value":""},
      {"kind":"field","label":"类目","value":"$.category"},
      {"kind":"field","label":"价格","value":"$.price"},
      {"kind":"field","label":"原价","value":"$.original_price"},
      {"kind":"field","label":"库存","value":"$.stock"}]},
    {"kind":"section","title":"描述","children":[{"kind":"field","label":"","value":"$.description"}]}]})");
  auto& children = detail.as_object()["children"].as_array();
  children[0].as_object()["label"] = display_name;
  children[2].as_object()["children"].as_array()[1].as_object()["value"] = "$." + id;
  finish(e, R"({
    "sku":{"type":"string","description":"商品唯一编号"},
    "title":{"type":"string","description":"商品标题"},
    "price":{"type":"number","description":"售价"},
    "original_price":{"type":"number","description":"原价"},
    "image":{"type":"string","description":"主图 / 封面 URL（单张）"},
    "images":{"type":"array","items":{"type":"string"},"description":"商品图集 URL 列表（详情大图 / 多角度 / SKU 切换图等，可多张）"},
    "url":{"type":"string","description":"商品详情页"},
    "description":{"type":"string","description":"商品描述"},
    "category":{"type":"string","description":"类目"},
    "stock":{"type":"integer","description":"库存"}})",
         overrides, bj::array{bj::value(id), "title"}, {id},
         R"({"kind":"table","rows":"items","columns":[
    {"key":"image","label":"图","format":"image"},{"key":"title","label":"标题"},
    {"key":"price","label":"价格","format":"currency"},{"key":"category","label":"类目"},
    {"key":"stock","label":"库存"}],"emptyText":"尚无商品数据"})",
         std::move(detail),
         R"({"kind":"card","children":[
    {"kind":"image_field","label":"","field":"image","hideWhenMissing":true},
    {"kind":"field","label":"","value":"$.title"},{"kind":"field","label":"价格","value":"$.price"}]})");
  e.media_fields = std::vector<MediaField>{image_media("image", 5'242'880, false),
                                           image_media("images", 5'242'880, false)};
  return e;
}

NewCatalogEntry article_template(std::string event_type, std::string display_name, const bj::value& overrides) {
  const auto id = string_override(overrides, "identity_field", "url");
  auto e = base_entry(std::move(event_type), std::move(display_name));
  finish(e, R"({
    "url":{"type":"string","description":"文章 URL"},
    "title":{"type":"string","description":"标题"},
    "author":{"type":"string","description":"作者"},
    "body":{"type":"string","description":"正文（markdown 或纯文本）"},
    "summary":{"type":"string","description":"摘要"},
    "published_at":{"type":"string","format":"date-time","description":"发布时间"},
    "tags":{"type":"array","items":{"type":"string"}},
    "source":{"type":"string","description":"来源站点"},
    "cover":{"type":"string","description":"封面 / 首图 URL（单张，列表卡片用）"},
    "images":{"type":"array","items":{"type":"string"},"description":"正文 / 笔记 / 图集图片 URL 列表（可多张）"}})",
         overrides, bj::array{bj::value(id), "title"}, {id},
         R"({"kind":"table","rows":"items","columns":[
    {"key":"title","label":"标题"},{"key":"author","label":"作者"},{"key":"source","label":"来源"},
    {"key":"published_at","label":"时间","format":"datetime"}],"emptyText":"尚无文章"})",
         json(R"({"kind":"card","children":[
    {"kind":"image_field","label":"封面","field":"cover","hideWhenMissing":true},
    {"kind":"image_gallery","label":"图集","field":"images","thumbMaxWidth":200,"thumbMaxHeight":200,"limit":30,"hideWhenMissing":true},
    {"kind":"section","title":"元信息","children":[
      {"kind":"field","label":"标题","value":"$.title"},{"kind":"field","label":"作者","value":"$.author"},
      {"kind":"field","label":"来源","value":"$.source"},{"kind":"field","label":"发布","value":"$.published_at"},
      {"kind":"field","label":"URL","value":"$.url"},{"kind":"tag_list","value":"$.tags"}]},
    {"kind":"section","title":"摘要","children":[{"kind":"field","label":"","value":"$.summary"}]},
    {"kind":"section","title":"正文","children":[{"kind":"field","label":"","value":"$.body"}]}]})"),
         R"({"kind":"card","children":[
    {"kind":"image_field","label":"","field":"cover","hideWhenMissing":true},
    {"kind":"field","label":"","value":"$.title"},{"kind":"field","label":"作者","value":"$.author"}]})");
  e.media_fields = std::vector<MediaField>{image_media("cover", 5'242'880, false),
                                           image_media("images", 5'242'880, false)};
  return e;
}

NewCatalogEntry review_template(std::string event_type, std::string display_name, const bj::value& overrides) {
  const auto id = string_override(overrides, "identity_field", "review_id");
  auto e = base_entry(std::move(event_type), std::move(display_name));
  finish(e, R"({
    "review_id":{"type":"string","description":"评论 ID"},
    "author":{"type":"string","description":"评论者"},
    "rating":{"type":"number","minimum":0,"maximum":5,"description":"评分（0-5）"},
    "body":{"type":"string","description":"评论内容"},
    "product_ref":{"type":"string","description":"被评对象 ID / SKU"},
    "posted_at":{"type":"string","format":"date-time"},
    "helpful_count":{"type":"integer","description":"有用数"},
    "verified_purchase":{"type":"boolean"}})",
         overrides, bj::array{bj::value(id), "rating"}, {id},
         R"({"kind":"table","rows":"items","columns":[
    {"key":"rating","label":"评分","format":"rating"},{"key":"author","label":"评论者"},
    {"key":"body","label":"内容"},{"key":"posted_at","label":"时间","format":"datetime"}],"emptyText":"尚无评论"})",
         json(R"({"kind":"card","children":[
    {"kind":"section","title":"评论","children":[
      {"kind":"field","label":"评分","value":"$.rating"},{"kind":"field","label":"评论者","value":"$.author"},
      {"kind":"field","label":"已购买验证","value":"$.verified_purchase"},
      {"kind":"field","label":"有用数","value":"$.helpful_count"},
      {"kind":"field","label":"时间","value":"$.posted_at"},{"kind":"field","label":"对象","value":"$.product_ref"}]},
    {"kind":"section","title":"正文","children":[{"kind":"field","label":"","value":"$.body"}]}]})"),
         R"({"kind":"card","children":[
    {"kind":"field","label":"评分","value":"$.rating"},{"kind":"field","label":"评论者","value":"$.author"},
    {"kind":"field","label":"","value":"$.body"}]})");
  return e;
}

NewCatalogEntry time_series_template(std::string event_type, std::string display_name,
                                     const bj::value& overrides) {
  const auto metric = string_override(overrides, "metric_name", "value");
  auto e = base_entry(std::move(event_type), std::move(display_name));
  auto props = json(R"({
    "metric":{"type":"string","description":"指标名"},
    "timestamp":{"type":"string","format":"date-time","description":"采样时间"},
    "value":{"type":"number","description":"数值"},
    "unit":{"type":"string","description":"单位"},
    "dimensions":{"type":"object","description":"维度（如 region/sku/source）"}})");
  props.as_object()["metric"].as_object()["default"] = metric;
  finish(e, util::json::dump(props), overrides, bj::array{"metric", "timestamp", "value"},
         {"metric", "timestamp"},
         R"({"kind":"table","rows":"items","columns":[
    {"key":"metric","label":"指标"},{"key":"timestamp","label":"时间","format":"datetime"},
    {"key":"value","label":"数值"},{"key":"unit","label":"单位"}],"emptyText":"尚无数据点"})",
         json(R"({"kind":"card","children":[{"kind":"section","title":"记录","children":[
    {"kind":"field","label":"指标","value":"$.metric"},{"kind":"field","label":"时间","value":"$.timestamp"},
    {"kind":"field","label":"数值","value":"$.value"},{"kind":"field","label":"单位","value":"$.unit"},
    {"kind":"field","label":"维度","value":"$.dimensions"}]}]})"),
         R"({"kind":"card","children":[
    {"kind":"field","label":"","value":"$.metric"},{"kind":"field","label":"数值","value":"$.value"},
    {"kind":"field","label":"时间","value":"$.timestamp"}]})");
  return e;
}

NewCatalogEntry image_gallery_template(std::string event_type, std::string display_name,
                                       const bj::value& overrides) {
  const auto id = string_override(overrides, "identity_field", "image_url");
  auto e = base_entry(std::move(event_type), std::move(display_name));
  finish(e, R"({
    "image_url":{"type":"string","description":"图片 URL（原图）"},
    "title":{"type":"string","description":"图片标题"},
    "caption":{"type":"string","description":"说明"},
    "tags":{"type":"array","items":{"type":"string"}},
    "source_page":{"type":"string","description":"来源页 URL"},
    "width":{"type":"integer"},
    "height":{"type":"integer"}})",
         overrides, bj::array{bj::value(id)}, {id},
         R"({"kind":"table","rows":"items","columns":[
    {"key":"image_url","label":"图","format":"image"},{"key":"title","label":"标题"},
    {"key":"tags","label":"标签"},{"key":"source_page","label":"来源"}],"emptyText":"尚无图片"})",
         json(R"({"kind":"card","children":[
    {"kind":"image_field","label":"原图","field":"image_url"},
    {"kind":"section","title":"信息","children":[
      {"kind":"field","label":"标题","value":"$.title"},{"kind":"field","label":"说明","value":"$.caption"},
      {"kind":"field","label":"尺寸","value":"$.width × $.height"},
      {"kind":"field","label":"来源页","value":"$.source_page"},{"kind":"tag_list","value":"$.tags"}]}]})"),
         R"({"kind":"card","children":[
    {"kind":"image_field","label":"","field":"image_url","hideWhenMissing":true},
    {"kind":"field","label":"","value":"$.title"},{"kind":"field","label":"","value":"$.caption"}]})");
  e.media_fields = std::vector<MediaField>{image_media("image_url", 8'388'608, true)};
  return e;
}

}  // namespace nolva::inbox::catalog_templates
