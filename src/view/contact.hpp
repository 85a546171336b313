#pragma once

namespace mivora::view {

// The maker's contact lines on the leaderboard.
inline constexpr const char* contact_email = "mivora@example.org";
inline constexpr const char* update_address = "https://example.org/mivora/releases";

} // namespace mivora::view
