#pragma once

// The built-in templates of entity data channels (product, article, review, time series,
// image gallery): complete catalog entries for records scraped from web pages. Pure
// builders over a static table; nothing is validated or stored here.

#include <boost/json/value.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/catalog/entry.hpp"

namespace nolva::inbox::catalog_templates {

struct CatalogTemplate {
  std::string_view name;
  std::string_view description;
  std::string_view identity_label;
  std::span<const std::string_view> required_overrides;
};

std::span<const CatalogTemplate> templates();
const CatalogTemplate* find(std::string_view name);

// The entry of template `name`, or "unknown template `x`. Valid: …" / the required
// override message.
std::expected<catalog::NewCatalogEntry, std::string> materialise_template(
    std::string_view name, std::string event_type, std::string display_name,
    const boost::json::value& overrides);

catalog::NewCatalogEntry base_entry(std::string event_type, std::string display_name);
void merge_extra_fields(boost::json::object& properties, const boost::json::value& overrides);

catalog::NewCatalogEntry product_template(std::string event_type, std::string display_name,
                                          const boost::json::value& overrides);
catalog::NewCatalogEntry article_template(std::string event_type, std::string display_name,
                                          const boost::json::value& overrides);
catalog::NewCatalogEntry review_template(std::string event_type, std::string display_name,
                                         const boost::json::value& overrides);
catalog::NewCatalogEntry time_series_template(std::string event_type, std::string display_name,
                                              const boost::json::value& overrides);
catalog::NewCatalogEntry image_gallery_template(std::string event_type, std::string display_name,
                                                const boost::json::value& overrides);

}  // namespace nolva::inbox::catalog_templates
