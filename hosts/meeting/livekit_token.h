// LiveKit room tokens: HS256 JWTs signed with the server's API secret, with
// the API key as issuer, the participant identity as subject and the room
// grants in "video".
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pelko::meeting {

std::string MintToken(const std::string& key, const std::string& secret, const std::string& identity,
                      const nlohmann::json& grants, int seconds = 3600, const std::string& name = "");

}  // namespace pelko::meeting
