#pragma once
#include <span>
#include <string>

namespace orvek {

// Lowercase hexadecimal, two digits a byte.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace orvek
