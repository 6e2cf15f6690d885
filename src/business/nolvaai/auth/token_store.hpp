#pragma once

// The session token: where it is kept (the credential store, never a file or a row) and
// what can be read from it without verifying it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_store.hpp"

namespace nolva::business::nolvaai::auth {

// The credential-store entry of the session token.
inline constexpr std::string_view kTokenAccount = "jwt_token";

// The session token in a credential store. Failures are AppErrors of the auth kind:
// "Keychain access error: {}" when the store cannot be reached, "Failed to … token: {}"
// otherwise.
class TokenStore {
 public:
  // The process's credential store.
  TokenStore();
  explicit TokenStore(std::shared_ptr<nolva::auth::CredentialStore> store);

  std::optional<std::string> load_token() const;
  void store_token(std::string_view token) const;
  // A missing entry counts as deleted.
  void delete_token() const;

 private:
  std::shared_ptr<nolva::auth::CredentialStore> store_;
};

// The "exp" claim (seconds since the epoch) of a three-part token whose middle part is
// unpadded base64url JSON; none otherwise. Never verifies the signature.
std::optional<std::int64_t> get_token_expiry(std::string_view token);

// False for an empty text or one that is not three dot-separated parts. True when the
// payload cannot be judged (undecodable, no integer "exp", an "exp" beyond the signed
// 64-bit range); otherwise whether "exp" lies after the current second.
bool is_token_likely_valid(std::string_view token);

// A development token: a three-part token whose payload holds "dev_bypass": true. It is
// what a platform in development mode hands out for offline sign-in; its holder is not
// connected to the platform's realtime channels.
bool is_dev_bypass_token(std::string_view token);

// The first characters of a token for logs; never the whole token.
std::string token_prefix(std::string_view token);

}  // namespace nolva::business::nolvaai::auth
