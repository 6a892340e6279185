// How many times longer a test's waits may be in this build. A sanitizer build runs the
// same work several times slower, so a bound on how long the server takes to do something
// (start, answer, close) is multiplied by it; the build sets LEDVAR_TIME_SCALE.
#pragma once

#include <chrono>

#ifndef LEDVAR_TIME_SCALE
#define LEDVAR_TIME_SCALE 1
#endif

namespace ledvar::timing {

inline constexpr int kTimeScale = LEDVAR_TIME_SCALE;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace ledvar::timing
