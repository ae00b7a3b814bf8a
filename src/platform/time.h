#pragma once
#include <chrono>

namespace orvek {

// Microseconds keep year 1 representable: a nanosecond clock overflows 292 years from 1970,
// and the distant past must survive being subtracted from now.
using Duration = std::chrono::microseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

// 0001-01-01T00:00:00Z.
inline constexpr TimePoint distantPast{std::chrono::seconds{-62135596800LL}};

inline double secondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

}  // namespace platform
}  // namespace orvek
