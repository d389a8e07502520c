#pragma once
// The minisign public key that release packages are checked against: Base64 of the
// two-line public-key file (key id 75E8EF96FC1CA25). Releases are signed with its secret half.

#include <string_view>

namespace tarno {

inline constexpr std::string_view kUpdaterPublicKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzVFOEVGOTZGQzFDQTI1ClJXUWx5c0Z2K1k1ZUIzbFB1RGJ2Sjk2cXNnVnRJdGk2RUI1cjQ3VW82WnBoanJlNFg3d0NWVXVECg==";

}  // namespace tarno
