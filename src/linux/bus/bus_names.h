#pragma once
// Where the running tray application is found on the user's session bus. It serves this object; the
// executable's command line ("orvek-menu-node status", …) is its client. Only the session bus: the
// bus admits the user's own programs and nothing listens on the network.
namespace orvek::bus {

inline constexpr const char* busName = "network.orvek.OrvekNode";
inline constexpr const char* busPath = "/network/orvek/OrvekNode";
inline constexpr const char* busInterface = "network.orvek.OrvekNode";
// A command that the menu shows disabled right now (Stop Node while the node is stopped).
inline constexpr const char* busNotAvailableError = "network.orvek.OrvekNode.Error.NotAvailable";
// A command that ran and did not do what it was for (a start that left no node); the message is the
// menu's first line, which then says why.
inline constexpr const char* busFailedError = "network.orvek.OrvekNode.Error.Failed";

}  // namespace orvek::bus
