#include "business/nolvaai/auth/token_store.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <vector>

#include "error/app_error.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace nolva::business::nolvaai::auth {

namespace {

std::vector<std::string_view> split_dots(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The decoded payload, when the token has three parts and its middle one is unpadded
// base64url JSON.
std::optional<boost::json::value> payload(std::string_view token) {
  const auto parts = split_dots(token);
  if (parts.size() != 3) return std::nullopt;
  const std::string_view middle = parts[1];
  if (middle.find_first_of("=+/") != std::string_view::npos) return std::nullopt;
  const auto bytes = util::base64_decode(middle);
  if (!bytes) return std::nullopt;
  auto doc = util::json::parse(*bytes);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

AppError access_error(const std::exception& e) {
  return AppError::auth(fmt::format("Keychain access error: {}", e.what()));
}

}  // namespace

TokenStore::TokenStore() : store_(nolva::auth::default_credential_store()) {}
TokenStore::TokenStore(std::shared_ptr<nolva::auth::CredentialStore> store)
    : store_(std::move(store)) {}

std::optional<std::string> TokenStore::load_token() const {
  try {
    return store_->get(kTokenAccount);
  } catch (const nolva::auth::CredentialError& e) {
    throw access_error(e);
  } catch (const std::exception& e) {
    throw AppError::auth(fmt::format("Failed to load token: {}", e.what()));
  }
}

void TokenStore::store_token(std::string_view token) const {
  try {
    store_->set(kTokenAccount, token);
  } catch (const nolva::auth::CredentialError& e) {
    throw access_error(e);
  } catch (const std::exception& e) {
    throw AppError::auth(fmt::format("Failed to store token: {}", e.what()));
  }
}

void TokenStore::delete_token() const {
  try {
    store_->remove(kTokenAccount);
  } catch (const nolva::auth::CredentialError& e) {
    throw access_error(e);
  } catch (const std::exception& e) {
    throw AppError::auth(fmt::format("Failed to delete token: {}", e.what()));
  }
}

std::optional<std::int64_t> get_token_expiry(std::string_view token) {
  const auto value = payload(token);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* exp = value->get_object().if_contains("exp");
  if (exp == nullptr || !exp->is_int64()) return std::nullopt;
  return exp->get_int64();
}

bool is_token_likely_valid(std::string_view token) {
  if (token.empty() || split_dots(token).size() != 3) return false;
  const auto value = payload(token);
  if (!value || !value->is_object()) return true;
  const auto* exp = value->get_object().if_contains("exp");
  if (exp == nullptr || exp->is_uint64()) return true;
  if (!exp->is_int64()) return true;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return exp->get_int64() > now;
}

bool is_dev_bypass_token(std::string_view token) {
  const auto value = payload(token);
  if (!value || !value->is_object()) return false;
  const auto* flag = value->get_object().if_contains("dev_bypass");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

std::string token_prefix(std::string_view token) { return std::string(token.substr(0, 6)) + "…"; }

}  // namespace nolva::business::nolvaai::auth
