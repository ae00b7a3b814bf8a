#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvek::update {

// "1.10.2" as {1, 10, 2}. Only digits and single dots: a version that cannot be read is never
// taken for newer.
std::optional<std::vector<unsigned long>> parseVersion(const std::string& text);

// Negative, zero or positive as `a` is older than, the same as or newer than `b`, component by
// component as numbers, so that 0.10 follows 0.9; missing components count as zero (1.2 == 1.2.0).
int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

}  // namespace orvek::update
