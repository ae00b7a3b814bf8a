#pragma once
#include <string>
#include <utility>

#include "platform/result.h"

namespace orvek {

// The system's own failures; the message is exactly what the person sees.
struct NodeError : Error {
    explicit NodeError(std::string message) : Error{std::move(message)} {}
    const std::string& message() const { return description; }
};

}  // namespace orvek
