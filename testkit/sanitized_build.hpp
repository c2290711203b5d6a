// Whether the tests run in a build with AddressSanitizer (scripts/
// test-sanitized.sh builds every program that way, the tests and the
// programs they start alike). There freed memory waits in a quarantine,
// every block carries red zones and the code runs several times slower, so a
// process's resident size or the time a step takes says nothing about the
// program. A test that bounds such a figure asserts the bound in the
// ordinary build only and the behaviour in both; the figures themselves are
// measured by the benchmarks.
#pragma once

namespace orvanta::testkit {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace orvanta::testkit
