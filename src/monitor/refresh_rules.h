#pragma once
// The rules that turn replies into the texts of the menu.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/time.h"

namespace orvek {

// The register call waits longer: the directory verifies a signature before it answers.
Duration requestTimeout(std::string_view url);

// The path of an absolute URL: from the first slash after the authority up to a query or fragment.
std::string_view urlPath(std::string_view url);

std::string registryCountText(const Result<nlohmann::json>& nodeList);

// Absent when the manifest names no genesis block to ask for.
std::optional<nlohmann::json> genesisBlockCommand(const nlohmann::json& manifest);

bool genesisMatches(const nlohmann::json& blockInfoReply, const nlohmann::json& manifest);

std::string peerCountText(const nlohmann::json& peersReply);
std::string blockCountText(const nlohmann::json& blockCountReply);

}  // namespace orvek
