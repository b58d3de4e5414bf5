// Build settings of the updater. A release build must set both the release
// service's Ed25519 public key (44 characters of standard base64) and the
// service's https base address, at configure time:
//
//   cmake --preset release -DTOVU_RELEASE_PUBLIC_KEY=<base64> -DTOVU_RELEASE_ENDPOINT=https://...
//
// With the placeholders below every manifest fails as signed by an unknown
// key, and without QIV_UPDATE_ENDPOINT the updater asks no service at all.
// The key is a build constant only: nothing at run time can add one.
#pragma once

#include <string_view>

#ifndef TOVU_RELEASE_PUBLIC_KEY
#define TOVU_RELEASE_PUBLIC_KEY "placeholder: set TOVU_RELEASE_PUBLIC_KEY"
#endif
#ifndef TOVU_RELEASE_ENDPOINT
#define TOVU_RELEASE_ENDPOINT ""
#endif

namespace tovu::shared::update::buildconfig {

inline constexpr std::string_view kReleaseKeyId = "qeta-rel-2026b";
inline constexpr std::string_view kReleasePublicKey = TOVU_RELEASE_PUBLIC_KEY;
inline constexpr std::string_view kReleaseEndpoint = TOVU_RELEASE_ENDPOINT;

// The release line this build runs on, as the release service names it.
inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
#error "the updater knows the release service's names of amd64 and arm64 only"
#endif

}  // namespace tovu::shared::update::buildconfig
