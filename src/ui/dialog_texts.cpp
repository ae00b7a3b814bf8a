/*
 * Builds the bodies of the two information dialogs as plain strings, with an empty line between
 * paragraphs. The counts text is put together from its two arguments on each call, while the
 * network text is one fixed literal. Neither function keeps state or reports failure, so the menu
 * handlers can call them just as a dialog opens.
 */
#include "ui/dialog_texts.h"

namespace orvek {

std::string countsDialogText(std::string_view directoryHost, std::string_view architecture) {
    // Copied once because the host is joined with + in two places, and a string_view does not take
    // part in that as a std::string does.
    std::string host(directoryHost);
    return "Connected peers are direct connections to this node. Recent announcements are nodes reporting to " + host +
           " in the last 15 minutes, not a verified global live-node count.\n\n"
           "The app starts its node when opened. Stop pauses it without deleting the ledger. Quit stops the node and "
           "closes the app. Your computer must be awake and online.\n\n"
           "No wallet keys are stored here. Public peering is live. Your node automatically connects to " + host +
           " and synchronises the Orvek ledger.\n\n"
           "Orvek · Linux " + std::string(architecture) +
           " · Not from your distribution. Automatic signed updates are checked hourly while the app is open. Install "
           "the app in your home folder so updates can replace it.";
}

std::string networkDialogText() {
    // The reservation count, size and time limits are typed into the text, not read from any
    // setting, so a change to them has to be repeated here.
    return "Your computer connects out automatically. No domain name, fixed IP address or router setup is required. "
           "Wallets try encrypted direct WebRTC connections, with encrypted relay fallback. The node remembers peers "
           "and relays.\n\n"
           "Your computer automatically offers up to 8 relay reservations over direct connections, with 2 MiB and "
           "two-minute limits per relayed connection. It can help connected wallets reach other nodes if the hosted "
           "relay goes offline. New connections behind restrictive routers still need a reachable public relay. This "
           "app also bridges native node traffic over the same network. Native RPC and wallet administration stay "
           "private. No spending keys are needed.\n\n"
           "Your computer must stay awake and online. Relay capacity and representative voting weight still affect "
           "availability. Only one relay operator is currently configured; independent relays are needed for "
           "infrastructure redundancy.";
}

}  // namespace orvek
