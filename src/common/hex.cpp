/*
 * Writes each byte as two table lookups, high half first, so 0x0f gives "0f".
 */
#include "common/hex.h"

namespace orvek {

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

}  // namespace orvek
