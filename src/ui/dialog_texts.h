#pragma once
// The two information dialogs: fixed texts, with the directory host and the processor filled in.
#include <string>
#include <string_view>

namespace orvek {

inline constexpr const char* countsDialogTitle = "About your Orvek node";
inline constexpr const char* networkDialogTitle = "Automatic Orvek connections";

// `architecture` as people know it: "x86-64" or "ARM64".
std::string countsDialogText(std::string_view directoryHost, std::string_view architecture);
std::string networkDialogText();

}  // namespace orvek
