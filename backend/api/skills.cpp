// The skills of the registry (/api/skills, /api/skills/{skill_name}).
#include "api/ordered_answer.hpp"
#include "api/router.hpp"
#include "domain/skill/skill_registry.hpp"

namespace velmora::api {

void register_skills_routes(http::Router& r, std::shared_ptr<SkillRegistry> skills) {
  // Lists every registered skill together with its source. A null registry gives an empty array,
  // not an error.
  r.get("/api/skills", [skills](http::Request&) -> asio::awaitable<http::Response> {
    // ordered_json keeps insertion order, so each entry's members come out as name, description,
    // location, source.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (skills)
      for (const auto& s : skills->all_skills())
        out.push_back({{"name", s.name},
                       {"description", s.description},
                       {"location", s.location},
                       {"source", skill_source(s)}});
    co_return ordered_answer(out);
  });

  r.get("/api/skills/{skill_name}", [skills](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string& name = req.param("skill_name");
    // A null registry is handled like an unknown name, so both end in the same 404.
    auto skill = skills ? skills->get(name) : std::nullopt;
    if (!skill) throw http::HttpError(404, "Skill not found: " + name);
    co_return ordered_answer({{"name", skill->name},
                              {"description", skill->description},
                              {"location", skill->location},
                              {"content", skill->content}});
  });
}

}  // namespace velmora::api
